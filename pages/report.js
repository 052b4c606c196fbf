// The diagnostic-report dialog of the settings page: sends the report and keeps its code
// on screen, in the dialog and in the general tab's row, until the page reloads.
'use strict';

function initReport(invoke, T) {
  const $ = (id) => document.getElementById(id);
  const dialog = $('report-dialog');
  const form = $('report-form');
  const note = $('report-note');
  const status = $('report-status');
  const close = $('report-close');
  const submit = $('report-submit');
  const last = $('report-last');
  const fill = (text, name, value) => String(text).replace('{' + name + '}', () => String(value));

  let busy = false;
  let sent = false;

  function say(text, warn) {
    status.textContent = String(text);
    status.classList.toggle('warn', Boolean(warn));
  }

  function render() {
    note.disabled = busy || sent;
    close.disabled = busy;
    submit.disabled = busy || sent;
    submit.textContent = T(busy ? 'report.sending' : 'report.send');
  }

  $('report-open').addEventListener('click', () => {
    sent = false;
    note.value = '';
    say('', false);
    render();
    dialog.showModal();
    note.focus();
  });

  close.addEventListener('click', () => dialog.close());
  // Escape would close it; not while a request runs. The key is caught before the dialog
  // sees it, wherever the focus went when the field was disabled.
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && busy && dialog.open) event.preventDefault();
  }, true);
  dialog.addEventListener('cancel', (event) => {
    if (busy) event.preventDefault();
  });

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (busy || sent) return;
    busy = true;
    say('', false);
    render();
    try {
      const code = await invoke('send_diagnostic_report', { note: note.value });
      sent = true;
      const message = fill(T('report.sent'), 'code', code);
      say(message, false);
      last.textContent = message.split('\n')[0];
    } catch (error) {
      say(error, true);
    } finally {
      busy = false;
      render();
    }
  });

  render();
}
