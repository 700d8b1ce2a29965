// The login card. Its state stays inside this closure; the button and Enter log in.
(() => {
  const LOGIN_NEXT = brvPageData('login-data').next;

  function showLoginError(msg) {
    const el = document.getElementById('l-error');
    el.textContent = msg;
    el.classList.remove('hidden');
  }

  // Back to the page that sent the visitor here (checked by the server, and here again: only a
  // page of this site), else the wallet.
  function loginDestination() {
    if (typeof LOGIN_NEXT === 'string' && LOGIN_NEXT !== '') {
      try {
        const to = new URL(LOGIN_NEXT, location.origin);
        if (to.origin === location.origin) return to.pathname + to.search + to.hash;
      } catch (e) {
        // not a URL: the wallet
      }
    }
    return '/wallet/dashboard';
  }

  let loginPending = false;

  async function doLogin() {
    if (loginPending) return;  // one try at a time: a double press must not spend two of the limit
    const email = document.getElementById('l-email').value.trim();
    const password = document.getElementById('l-pass').value;
    if (!email || !password) {
      showLoginError('Remplissez tous les champs');
      return;
    }
    let data = {};
    loginPending = true;
    try {
      const res = await fetch('/api/auth/login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email, password }),
      });
      data = await res.json();
    } catch (e) {
      data = {};
    } finally {
      loginPending = false;
    }
    if (data.success === true) {
      window.location.href = loginDestination();
    } else {
      showLoginError(data.error || 'Erreur de connexion');
    }
  }

  // Enter logs in from anywhere on the page, except where Enter already has its own action: a
  // button or link (which would also fire its click) or another form such as the header search.
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.repeat || e.isComposing) return;
    if (e.target instanceof Element && e.target.closest('a, button, select, textarea, form')) return;
    e.preventDefault();
    doLogin();
  });

  document.getElementById('l-submit').addEventListener('click', doLogin);
})();
