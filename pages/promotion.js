// The promotion-code dialog of the settings page. A stand-in until the dialog is written.
'use strict';
window.QuillfenPromotion = Object.freeze({});
