// The redeem-a-code dialog of the settings page: preview the offer, then confirm it with
// the ticket the preview returned. Nothing of it is stored outside the open page.
'use strict';

function initPromotion(invoke, T, loadAccount) {
  const $ = (id) => document.getElementById(id);
  const dialog = $('promotion-dialog');
  const form = $('promotion-form');
  const field = $('promotion-code');
  const status = $('promotion-status');
  const close = $('promotion-close');
  const submit = $('promotion-submit');
  const fill = (text, name, value) => String(text).replace('{' + name + '}', () => String(value));

  let receipt = null;
  let busy = false;
  let applied = false;

  function say(text, warn) {
    status.textContent = String(text);
    status.classList.toggle('warn', Boolean(warn));
  }

  function render() {
    field.disabled = busy || applied;
    close.disabled = busy;
    submit.disabled = busy || applied || field.value.trim() === '';
    submit.textContent = T(busy ? 'promotion.working' : receipt ? 'promotion.confirm' : 'promotion.preview');
  }

  function effectLine(effect) {
    const credits = effect ? effect.credits : '';
    const days = effect ? effect.expires_after_days : '';
    return `${fill(T('promotion.credits'), 'credits', credits)} · ${fill(T('promotion.expiry'), 'days', days)}`;
  }

  $('promotion-open').addEventListener('click', () => {
    receipt = null;
    applied = false;
    field.value = '';
    say('', false);
    render();
    dialog.showModal();
    field.focus();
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
  dialog.addEventListener('close', () => {
    field.value = '';
    receipt = null;
    render();
  });

  // A changed code needs a new preview.
  field.addEventListener('input', () => {
    receipt = null;
    say('', false);
    render();
  });

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const code = field.value.trim();
    if (busy || applied || code === '') return;
    busy = true;
    say('', false);
    render();
    try {
      if (!receipt) {
        const reply = await invoke('preview_promotion', { code });
        const effects = reply && Array.isArray(reply.effects) ? reply.effects : [];
        receipt = reply;
        say(effects.map(effectLine).join('\n'), false);
      } else {
        await invoke('redeem_promotion', { ticket: String(receipt.ticket) });
        applied = true;
        say(T('promotion.success'), false);
        Promise.resolve().then(loadAccount).catch(() => {});
      }
    } catch (error) {
      // A failed redemption keeps its receipt, so Confirm can be pressed again.
      say(error, true);
    } finally {
      busy = false;
      render();
    }
  });

  render();
}
