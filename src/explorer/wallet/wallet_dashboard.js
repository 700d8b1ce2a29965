// The latest 15 entries, newest first: pending transfers above the mined ones.
const DashboardRows = 15;
brvWalletRows.loadHistory(document.getElementById('tx-list'), false,
  (confirmed, pending) => pending.reverse().concat(confirmed.slice().reverse()).slice(0, DashboardRows));
