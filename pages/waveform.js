// The HUD's level line. A stand-in that keeps the canvas blank until the HUD page draws it.
'use strict';
window.QuillfenWaveform = Object.freeze({
  draw(canvas) {
    const context = canvas.getContext('2d');
    context.clearRect(0, 0, canvas.width, canvas.height);
  },
});
