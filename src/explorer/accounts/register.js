// The registration wizard. Its state stays inside this closure; the listeners of its buttons and
// fields are attached at the end, and nothing is published on window.
(() => {
  const wizardData = { email: '', pseudo: '', password: '', address: '', pubHex: '', privHex: '' };
  let walletDownloaded = false;
  // The private half of the pair, kept to sign the server's challenge at registration.
  let signingKey = null;
  let emailTimer = null;
  let emailCheckSeq = 0;
  let pseudoTimer = null;
  let pseudoCheckSeq = 0;

  const AVATAR_BODY_COLORS = ['#00e85a', '#4f9fff', '#ff6b6b', '#ffd93d', '#c77dff', '#ff9f43', '#ffffff',
    '#00d4ff', '#ff4dc4', '#39ff14', '#ff8800', '#a8ff3e', '#ff3e3e', '#b8b8b8', '#7fff00', '#00ffcc',
    '#ff6600', '#cc00ff', '#ffcc00', '#00ccff', '#ff0066', '#66ff00', '#0066ff', '#ff6666', '#aaffaa'];
  const AVATAR_BG_COLORS = ['#1a2a1e', '#0d1b2a', '#1a0a2e', '#2a0a0a', '#0a2a1a', '#2a2a2a', '#001a2a',
    '#0a0a0a', '#1a1a2a', '#002a2a', '#2a1a00', '#1a001a', '#2a2a00', '#1a2a2a', '#2a1a2a', '#0a1a0a',
    '#1a0a0a', '#0a0a1a', '#0a1a1a', '#1a1a0a', '#000a00', '#00000a', '#0a0000', '#050505', '#101010'];
  const AVATAR_EYES = ['normal', 'gros', 'en_amande', 'fermes', 'etoile'];
  const AVATAR_MOUTHS = ['neutre', 'sourire', 'triste', 'fou', 'mechant'];
  const AVATAR_ACCESSORIES = ['aucun', 'casquette', 'chapeau', 'couronne', 'bandana'];

  function $(id) { return document.getElementById(id); }

  function showError(id, msg) {
    const el = $(id);
    el.textContent = msg;
    el.classList.remove('hidden');
  }

  function hideError(id) {
    $(id).classList.add('hidden');
  }

  // Key generation needs the browser's cryptography interface, which only exists in a secure
  // context: HTTPS, or a page served from this machine.
  function cryptoAvailable() {
    return !!(window.isSecureContext && window.crypto && window.crypto.subtle);
  }

  function insecureContextMessage() {
    const port = window.location.port ? ':' + window.location.port : '';
    return 'Votre navigateur ne permet pas de créer un wallet sur cette page : elle n\'est pas ' +
      'ouverte dans un contexte sécurisé. Ouvrez l\'explorateur en HTTPS, ou sur la machine qui ' +
      'l\'héberge à l\'adresse http://localhost' + port + '/wallet/register.';
  }

  function goStep(n) {
    document.querySelectorAll('.wizard-step').forEach((el) => el.classList.add('hidden'));
    $('step' + n).classList.remove('hidden');
    for (let i = 1; i <= 3; i++) {
      const dot = $('wp' + i);
      dot.classList.toggle('done', i < n);
      dot.classList.toggle('active', i === n);
    }
    window.scrollTo({ top: 0, behavior: 'smooth' });
  }

  // Every reason step 1 cannot go on yet, the first one to be shown first.
  function step1Problems() {
    const email = $('r-email').value.trim();
    const pseudo = $('r-pseudo').value.trim();
    const password = $('r-pass').value;
    const confirm = $('r-pass2').value;
    const problems = [];
    if (!email || !pseudo || !password || !confirm) problems.push('Remplissez tous les champs');
    if (password !== confirm) problems.push('Les mots de passe ne correspondent pas');
    if ([...password].length < 8) problems.push('Mot de passe trop court (min. 8 caractères)');
    if ([...pseudo].length < 3) problems.push('Pseudo trop court (min. 3 caractères)');
    if ($('email-status').classList.contains('err')) problems.push('Cet email est déjà utilisé');
    if ($('pseudo-status').classList.contains('err')) problems.push('Ce pseudo est déjà pris');
    return problems;
  }

  // The error shown goes away as soon as the fields no longer have it; another one waits for
  // the next press of "Continuer".
  function refreshStep1Error() {
    const el = $('s1-error');
    if (!el.classList.contains('hidden') && !step1Problems().includes(el.textContent)) {
      hideError('s1-error');
    }
  }

  function goStep2() {
    const problems = step1Problems();
    if (problems.length > 0) return showError('s1-error', problems[0]);
    wizardData.email = $('r-email').value.trim();
    wizardData.pseudo = $('r-pseudo').value.trim();
    wizardData.password = $('r-pass').value;
    hideError('s1-error');
    goStep(2);
    generateWallet();
  }

  function setStatus(el, text, cls) {
    el.textContent = text;
    el.className = 'field-status' + (cls ? ' ' + cls : '');
    refreshStep1Error();  // a name found free again clears its error
  }

  function checkEmail(value) {
    clearTimeout(emailTimer);
    const seq = ++emailCheckSeq;
    const status = $('email-status');
    if (!value || value.indexOf('@') < 0) {
      setStatus(status, '', '');
      return;
    }
    emailTimer = setTimeout(async () => {
      try {
        const res = await fetch('/api/auth/check-email?email=' + encodeURIComponent(value));
        const data = await res.json();
        if (seq !== emailCheckSeq) return;  // a later keystroke owns the status line now
        if (!res.ok) return;  // refused (too many checks): the line stays as it was
        if (data.available === true) setStatus(status, '✓ Email disponible', 'ok');
        else setStatus(status, '✗ Cet email est déjà utilisé', 'err');
      } catch (e) {
        // a failed check leaves the line as it was
      }
    }, 400);
  }

  // The server says whether the pseudo is free, so a taken one shows before the wallet file is
  // downloaded rather than at the last step.
  function checkPseudo(value) {
    clearTimeout(pseudoTimer);
    const seq = ++pseudoCheckSeq;
    const status = $('pseudo-status');
    if (!value) {
      setStatus(status, '', '');
      return;
    }
    if ([...value].length < 3) {
      setStatus(status, 'Minimum 3 caractères', 'err');
      return;
    }
    pseudoTimer = setTimeout(async () => {
      try {
        const res = await fetch('/api/auth/check-pseudo?pseudo=' + encodeURIComponent(value.trim()));
        const data = await res.json();
        if (seq !== pseudoCheckSeq) return;  // a later keystroke owns the status line now
        if (!res.ok) return;  // refused (too many checks): the line stays as it was
        if (data.available === false) setStatus(status, '✗ Ce pseudo est déjà pris', 'err');
        else setStatus(status, '@' + value + ' — disponible', 'ok');
      } catch (e) {
        // a failed check leaves the line as it was
      }
    }, 400);
  }

  function toHex(buffer) {
    return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
  }

  function showGenerationFailure(msg) {
    $('wallet-gen-status').classList.add('failed');
    $('gen-status-text').textContent = msg;
    $('gen-failed-actions').classList.remove('hidden');
  }

  async function generateWallet() {
    $('wallet-ready').classList.add('hidden');
    $('gen-failed-actions').classList.add('hidden');
    $('wallet-gen-status').classList.remove('hidden', 'failed');
    $('gen-status-text').textContent = 'Génération de votre wallet...';
    if (!cryptoAvailable()) return showGenerationFailure(insecureContextMessage());
    try {
      const subtle = window.crypto.subtle;
      const pair = await subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign', 'verify']);
      const pubHex = toHex(await subtle.exportKey('raw', pair.publicKey));
      const privHex = toHex(await subtle.exportKey('pkcs8', pair.privateKey));
      const digest = await subtle.digest('SHA-256', new TextEncoder().encode(pubHex));
      wizardData.pubHex = pubHex;
      wizardData.privHex = privHex;
      signingKey = pair.privateKey;
      wizardData.address = 'BRV' + toHex(digest).slice(0, 32);
    } catch (e) {
      return showGenerationFailure('La génération du wallet a échoué : ' + (e && e.message ? e.message : e));
    }
    $('wallet-gen-status').classList.add('hidden');
    $('gen-address').textContent = wizardData.address;
    $('wallet-ready').classList.remove('hidden');
  }

  function goStep3() {
    goStep(3);
    $('kd-address').textContent = wizardData.address;
    $('kd-pubkey').textContent = wizardData.pubHex;
    $('kd-privkey').textContent = wizardData.privHex;
    $('keys-display').classList.remove('hidden');
  }

  function copyKey(id, button) {
    if (!navigator.clipboard) return;
    const label = button.dataset.label || button.textContent;
    button.dataset.label = label;
    navigator.clipboard.writeText($(id).textContent).then(() => {
      button.textContent = '✓ Copié';
      clearTimeout(button.resetTimer);
      button.resetTimer = setTimeout(() => { button.textContent = label; }, 1500);
    }).catch(() => {});
  }

  function downloadWallet() {
    const wallet = {
      '// ATTENTION': 'Ne partagez jamais ce fichier. Votre clé privée contrôle vos BRV.',
      pseudo: wizardData.pseudo,
      address: wizardData.address,
      public_key: wizardData.pubHex,
      private_key: wizardData.privHex,
      created_at: new Date().toISOString(),
      network: 'Brimvale Mainnet',
    };
    const link = document.createElement('a');
    link.href = 'data:application/json,' + encodeURIComponent(JSON.stringify(wallet, null, 2));
    link.download = 'brimvale-wallet-' + wizardData.pseudo + '.json';
    link.style.display = 'none';
    document.body.appendChild(link);
    link.click();
    link.remove();
    walletDownloaded = true;
    $('download-confirm').classList.remove('hidden');
    $('btn-download').classList.add('downloaded');
    $('r-confirm').disabled = false;
    $('blocked-hint').classList.add('hidden');
    updateStep3Btn();
  }

  function updateStep3Btn() {
    const btn = $('btn-create');
    const ready = walletDownloaded && $('r-confirm').checked;
    btn.disabled = !ready;
    btn.style.opacity = ready ? '1' : '0.4';
    btn.style.cursor = ready ? 'pointer' : 'not-allowed';
  }

  function pick(list) {
    const n = new Uint32Array(1);
    window.crypto.getRandomValues(n);
    return list[n[0] % list.length];
  }

  function randomAvatar() {
    return {
      shape: 'circle',
      body_color: pick(AVATAR_BODY_COLORS),
      bg_color: pick(AVATAR_BG_COLORS),
      expression: 'neutre',
      eyes: pick(AVATAR_EYES),
      mouth: pick(AVATAR_MOUTHS),
      accessory: pick(AVATAR_ACCESSORIES),
    };
  }

  function showSuccess(message) {
    const wrap = $('wizard-wrap');
    wrap.innerHTML =
      '<div class="wizard-card success-card">' +
      '<div class="success-icon"><svg width="64" height="64" viewBox="0 0 64 64" aria-hidden="true">' +
      '<circle cx="32" cy="32" r="29" fill="rgba(0,232,90,0.1)" stroke="#00e85a" stroke-width="3"/>' +
      '<path d="M20 33 L28 41 L44 24" fill="none" stroke="#00e85a" stroke-width="4" ' +
      'stroke-linecap="round" stroke-linejoin="round"/></svg></div>' +
      '<div class="success-title">Compte créé !</div>' +
      '<p class="success-text" id="success-message"></p>' +
      '<p class="success-text">Votre fichier wallet a été téléchargé. Conservez-le précieusement.</p>' +
      '<a class="btn-main" href="/wallet">Retour à la connexion →</a>' +
      '</div>';
    $('success-message').textContent = message || '';
    window.scrollTo({ top: 0, behavior: 'smooth' });
  }

  // A fresh challenge of the server signed with the wallet's key: the proof that this address
  // is ours. Null, with the reason in `error`, when it cannot be had.
  async function signedChallenge() {
    try {
      const res = await fetch('/api/auth/challenge', { cache: 'no-store' });
      const data = await res.json();
      if (!res.ok || typeof data.challenge !== 'string') return { error: data.error };
      const signature = await window.crypto.subtle.sign({ name: 'ECDSA', hash: 'SHA-256' },
        signingKey, new TextEncoder().encode(data.challenge));
      return { challenge: data.challenge, signature: toHex(signature) };
    } catch (e) {
      return { error: null };
    }
  }

  let registering = false;

  async function doRegister() {
    if (!walletDownloaded || !$('r-confirm').checked || registering) return;
    registering = true;
    $('btn-create').disabled = true;
    let data = {};
    const proof = await signedChallenge();
    if (!proof.challenge) {
      registering = false;
      showError('s3-error', proof.error || 'Impossible de signer l\'inscription avec votre clé, réessayez');
      updateStep3Btn();
      return;
    }
    try {
      const res = await fetch('/api/auth/register', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({
          email: wizardData.email,
          password: wizardData.password,
          pseudo: wizardData.pseudo,
          address: wizardData.address,
          pub_key: wizardData.pubHex,
          avatar: randomAvatar(),
          challenge: proof.challenge,
          signature: proof.signature,
        }),
      });
      data = await res.json();
    } catch (e) {
      data = {};
    }
    registering = false;
    if (data.success === true) return showSuccess(data.message);
    showError('s3-error', data.error || 'Erreur lors de la création du compte');
    updateStep3Btn();
  }

  $('step1').addEventListener('input', refreshStep1Error);
  if (!cryptoAvailable()) showError('crypto-missing', insecureContextMessage());

  $('r-email').addEventListener('input', (e) => checkEmail(e.target.value));
  $('r-pseudo').addEventListener('input', (e) => checkPseudo(e.target.value));
  $('btn-step2').addEventListener('click', goStep2);
  $('btn-step3').addEventListener('click', goStep3);
  document.querySelectorAll('#wizard-wrap [data-step]').forEach((b) =>
    b.addEventListener('click', () => goStep(Number(b.dataset.step))));
  document.querySelectorAll('#wizard-wrap [data-copy]').forEach((b) =>
    b.addEventListener('click', () => copyKey(b.dataset.copy, b)));
  $('btn-download').addEventListener('click', downloadWallet);
  $('r-confirm').addEventListener('change', updateStep3Btn);
  $('btn-create').addEventListener('click', doRegister);
})();
