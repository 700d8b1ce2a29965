// The badges of the account's public profile.
(() => {
  const { pseudo } = brvPageData('wallet-data');
  const box = document.getElementById('profile-badges');

  brvGetJSON('/api/profile/' + encodeURIComponent(pseudo))
    .then((p) => {
      const badges = Array.isArray(p.badges) ? p.badges : [];
      box.innerHTML = badges.length
        ? badges.map((b) => '<span class="badge-item">' + brvEsc(b) + '</span>').join('')
        : '<span class="muted">Aucun badge</span>';
    })
    .catch(() => { box.innerHTML = '<span class="muted">Badges indisponibles</span>'; });
})();
