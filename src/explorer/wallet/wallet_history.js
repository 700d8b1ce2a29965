// Every entry in the order received (oldest first), the pending transfers last.
brvWalletRows.loadHistory(document.getElementById('hist-list'), true, (confirmed, pending) => confirmed.concat(pending));
