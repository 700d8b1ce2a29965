// The badges of the account's public profile.
(() => {
  const { pseudo } = brvPageData('wallet-data');
  const box = document.getElementById('profile-badges');

  fetch('/api/profile/' + encodeURIComponent(pseudo), { credentials: 'same-origin' })
    .then((r) => { if (!r.ok) throw new Error('HTTP ' + r.status); return r.json(); })
    .then((p) => {
      const badges = Array.isArray(p.badges) ? p.badges : [];
      box.innerHTML = badges.length
        ? badges.map((b) => '<span class="badge-item">' + brvEsc(b) + '</span>').join('')
        : '<span class="muted">Aucun badge</span>';
    })
    .catch(() => { box.innerHTML = '<span class="muted">Badges indisponibles</span>'; });
})();
