// The diagnostic-report dialog of the settings page. A stand-in until the dialog is written.
'use strict';
window.QuillfenReport = Object.freeze({});
