// The badges of the account's public profile. WALLET_PSEUDO is declared just above by the page.
const box = document.getElementById('profile-badges');

function esc(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

fetch('/api/profile/' + encodeURIComponent(WALLET_PSEUDO), { credentials: 'same-origin' })
  .then((r) => { if (!r.ok) throw new Error('HTTP ' + r.status); return r.json(); })
  .then((p) => {
    const badges = Array.isArray(p.badges) ? p.badges : [];
    box.innerHTML = badges.length
      ? badges.map((b) => '<span class="badge-item">' + esc(b) + '</span>').join('')
      : '<span class="muted">Aucun badge</span>';
  })
  .catch(() => { box.innerHTML = '<span class="muted">Badges indisponibles</span>'; });
