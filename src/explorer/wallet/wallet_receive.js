// The copy button of the receive page.
(() => {
  const { address } = brvPageData('wallet-data');
  const ok = document.getElementById('copy-ok');
  let timer = null;

  function copied() {
    ok.classList.remove('hidden');
    clearTimeout(timer);
    timer = setTimeout(() => ok.classList.add('hidden'), 2500);
  }

  // Without the clipboard interface (a page not served over HTTPS or loopback) the address is
  // selected and copied the older way.
  function fallbackCopy() {
    const field = document.createElement('textarea');
    field.value = address;
    field.setAttribute('readonly', '');
    field.style.position = 'fixed';
    field.style.opacity = '0';
    document.body.appendChild(field);
    field.select();
    const done = document.execCommand('copy');
    field.remove();
    if (done) copied();
  }

  document.getElementById('btn-copy').addEventListener('click', () => {
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(address).then(copied, fallbackCopy);
    } else {
      fallbackCopy();
    }
  });
})();
