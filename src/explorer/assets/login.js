function showLoginError(msg) {
  const el = document.getElementById('l-error');
  el.textContent = msg;
  el.classList.remove('hidden');
}

async function doLogin() {
  const email = document.getElementById('l-email').value.trim();
  const password = document.getElementById('l-pass').value;
  if (!email || !password) {
    showLoginError('Remplissez tous les champs');
    return;
  }
  let data = {};
  try {
    const res = await fetch('/api/auth/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email, password }),
    });
    data = await res.json();
  } catch (e) {
    data = {};
  }
  if (data.success === true) {
    window.location.href = '/wallet/dashboard';
  } else {
    showLoginError(data.error || 'Erreur de connexion');
  }
}

document.addEventListener('keydown', (e) => {
  if (e.key === 'Enter') doLogin();
});
