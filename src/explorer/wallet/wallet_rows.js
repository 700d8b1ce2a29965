// Rows of the wallet's history lists, shared by the dashboard and the history page.
const brvWalletRows = (() => {
  // The page's account: its address and the pool's transfers of it, oldest first.
  const wallet = brvPageData('wallet-data');

  const ICONS = {
    mine: '<svg width="18" height="18" viewBox="0 0 24 24" fill="currentColor" aria-hidden="true"><path d="M12 2l2.9 6.3 6.9.7-5.2 4.6 1.5 6.8L12 17l-6.1 3.4 1.5-6.8L2.2 9l6.9-.7z"/></svg>',
    send: '<svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M22 2L11 13"/><path d="M22 2l-7 20-4-9-9-4z"/></svg>',
    recv: '<svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M3 17l6-6 4 4 8-8"/><path d="M14 7h7v7"/></svg>',
  };

  function two(n) { return String(n).padStart(2, '0'); }

  // 05/03/2026, and 05/03/2026 14:07 with the time.
  function frDate(ts) {
    const d = new Date(ts * 1000);
    return two(d.getDate()) + '/' + two(d.getMonth() + 1) + '/' + d.getFullYear();
  }
  function frDateTime(ts) {
    const d = new Date(ts * 1000);
    return frDate(ts) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
  }

  function kind(e) {
    if (e.type === 'minage') return { icon: 'mine', label: 'Bloc min\u00e9 #' + e.block, sign: '+', cls: 'pos' };
    if (e.type === 'envoi') return { icon: 'send', label: 'Envoi', sign: '-', cls: 'neg' };
    return { icon: 'recv', label: 'R\u00e9ception', sign: '+', cls: 'pos' };
  }

  // One row; `full` is the history page's form (date and time under the label, block on the right).
  // A pending transfer has no block yet: it says so and links nowhere.
  function txRow(e, full) {
    const k = kind(e);
    const amount = '<div class="tx-amount ' + k.cls + '">' + k.sign + brvEsc(e.amount) + ' BRV</div>';
    const icon = '<div class="tx-icon ' + k.icon + '">' + ICONS[k.icon] + '</div>';
    if (e.pending) {
      const sub = full ? brvEsc(frDateTime(e.timestamp)) : '<span class="tx-pending">En attente</span>';
      const side = full ? '<span class="tx-pending">En attente</span>' : brvEsc(frDate(e.timestamp));
      return '<div class="tx-row pending">' + icon + '<div class="tx-main"><div class="tx-label">' + brvEsc(k.label) +
        '</div><div class="tx-sub">' + sub + '</div></div><div class="tx-side">' + amount +
        '<div class="tx-date">' + side + '</div></div></div>';
    }
    const block = 'Bloc #' + brvEsc(e.block);
    const sub = full ? brvEsc(frDateTime(e.timestamp)) : block;
    const side = full ? block : brvEsc(frDate(e.timestamp));
    return '<a class="tx-row" href="/block/' + encodeURIComponent(e.block) + '">' + icon +
      '<div class="tx-main"><div class="tx-label">' + brvEsc(k.label) + '</div><div class="tx-sub">' + sub +
      '</div></div><div class="tx-side">' + amount + '<div class="tx-date">' + side + '</div></div></a>';
  }

  function pendingEntries() {
    return (Array.isArray(wallet.pending) ? wallet.pending : []).map((p) => ({ type: p.type, amount: p.amount, timestamp: p.timestamp, pending: true }));
  }

  // Fills `list` from the account's history; `arrange` orders the confirmed and pending entries.
  function loadHistory(list, full, arrange) {
    brvGetJSON('/api/history/' + encodeURIComponent(wallet.address))
      .then((data) => {
        const entries = arrange(Array.isArray(data) ? data : [], pendingEntries());
        list.innerHTML = entries.length
          ? entries.map((e) => txRow(e, full)).join('')
          : '<div class="tx-empty">Aucune transaction</div>';
      })
      .catch(() => { list.innerHTML = '<div class="tx-empty">Historique indisponible</div>'; });
  }

  return { loadHistory };
})();
