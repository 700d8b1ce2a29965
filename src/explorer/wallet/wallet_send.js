// The send form: live fee figures, checks, the confirmation pop-up, the send itself. The fee rule
// is the server's: 1 coin up to 100, else 2; the treasury takes 0.1 %, rounded down.
(() => {
  const { balance } = brvPageData('wallet-data');
  const $ = (id) => document.getElementById(id);
  const toField = $('s-to');
  const amountField = $('s-amount');
  const errorLine = $('s-error');
  const modal = $('send-modal');
  const confirmBtn = $('btn-confirm');

  function figures() {
    const amount = parseInt(amountField.value, 10) || 0;
    const fee = amount > 100 ? 2 : 1;
    const treasury = amount > 0 ? Math.floor(amount / 1000) : 0;
    return { amount, fee, treasury, total: amount + fee + treasury };
  }

  function showFigures() {
    const f = figures();
    $('fee-val').textContent = f.fee;
    $('treasury-val').textContent = f.treasury;
    $('total-val').textContent = f.amount > 0 ? f.total : '--';
  }

  function showError(text) {
    errorLine.textContent = text;
    errorLine.classList.remove('hidden');
  }

  function recipient() { return toField.value.trim(); }

  function openModal() {
    errorLine.classList.add('hidden');
    const to = recipient();
    const f = figures();
    if (!to.startsWith('BRV')) return showError('Adresse invalide (doit commencer par BRV)');
    if (f.amount <= 0) return showError('Montant invalide');
    if (f.total > balance) return showError('Solde insuffisant');
    $('m-to').textContent = to.length > 20 ? to.slice(0, 16) + '...' : to;
    $('m-to').title = to;
    $('m-amount').textContent = f.amount + ' BRV';
    $('m-fee').textContent = f.fee + ' BRV';
    $('m-treasury').textContent = f.treasury + ' BRV';
    $('m-total').textContent = f.total + ' BRV';
    modal.classList.remove('hidden');
    brvOpenDialog(modal, closeModal);
    confirmBtn.focus();
  }

  function closeModal() {
    modal.classList.add('hidden');
    brvClosedDialog(modal);
  }

  async function send() {
    confirmBtn.disabled = true;
    confirmBtn.textContent = 'Envoi...';
    const body = JSON.stringify({ to: recipient(), amount: figures().amount });
    closeModal();
    let data = null;
    try {
      const r = await fetch('/api/wallet/send', {
        method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body,
      });
      data = await r.json();
    } catch (e) {
      data = null;
    }
    if (data && data.success) {
      $('send-form').classList.add('hidden');
      $('success-txid').textContent = data.tx_id;
      $('send-success').classList.remove('hidden');
    } else {
      showError((data && data.error) || "Erreur lors de l'envoi");
    }
    confirmBtn.disabled = false;
    confirmBtn.textContent = 'Confirmer';
  }

  amountField.addEventListener('input', showFigures);
  $('btn-send').addEventListener('click', openModal);
  $('btn-cancel').addEventListener('click', closeModal);
  modal.addEventListener('click', (e) => { if (e.target === modal) closeModal(); });
  confirmBtn.addEventListener('click', send);
  showFigures();
})();
