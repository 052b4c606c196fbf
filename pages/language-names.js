// Localized names of the output languages for the settings page. A stand-in until the
// table is written.
'use strict';
window.QuillfenLanguageNames = Object.freeze({});
