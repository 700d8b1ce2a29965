// The registration wizard in a real Chromium, end to end: step checks, the e-mail check, key
// generation and the wallet file, the gated create button, the server's refusal and success, the
// link of the mail, logout and login. Also the wizard opened outside a secure context.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import {
  CHROMIUM_ARGS as BASE_CHROMIUM_ARGS, launchExplorer, registerSigned, scratchDir, keepShot, shotDir, stopExplorer,
  waitUntil as waitFor,
} from './lib.mjs';

// brv.test reaches the same explorer but is not a secure context for the browser.
const CHROMIUM_ARGS = [...BASE_CHROMIUM_ARGS, '--host-resolver-rules=MAP brv.test 127.0.0.1'];

const work = scratchDir('brv-register-');
const { proc: explorer, port, base } = await launchExplorer(work, (url) => ({ BASE_URL: url }));
// From the top (a full-page shot of a scrolled page repeats the sticky header mid-page), once
// the step transitions have settled.
async function shot(page, name) {
  if (!shotDir) return;
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.waitForTimeout(400);
  await keepShot(page, name, { fullPage: true });
}
let context;
try {
  // An account that already holds an address, registered from another client key.
  const { res: taken } = await registerSigned(base, { email: 'pris@exemple.fr', password: 'motdepasse', pseudo: 'pris' }, '10.9.9.9');
  assert.equal(taken.status, 200);

  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, viewport: { width: 1280, height: 860 },
    acceptDownloads: true,
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  const page = context.pages()[0] || await context.newPage();
  const errors = [];
  const checks = [];
  const registrations = [];
  page.on('pageerror', (err) => errors.push(err.message));
  page.on('request', (req) => {
    if (req.url().includes('/api/auth/check-email')) checks.push(req.url());
    if (req.url().endsWith('/api/auth/register')) registrations.push(JSON.parse(req.postData()));
  });
  const text = (sel) => page.locator(sel).textContent();
  const visible = (sel) => page.locator(sel).isVisible();

  // ---- step 1 ----
  await page.goto(`${base}/wallet/register`);
  assert.equal(await page.title(), 'Wallet — Inscription — Brimvale');
  assert.equal(await visible('#crypto-missing'), false);
  const stepState = () => page.evaluate(() => [1, 2, 3].map((i) => document.getElementById('wp' + i).className));
  assert.deepEqual(await stepState(), ['wp-step active', 'wp-step', 'wp-step']);
  await shot(page, 'register-step1.png');
  // Narrow screens: one column of fields.
  await page.setViewportSize({ width: 420, height: 860 });
  assert.equal((await page.evaluate(() => getComputedStyle(document.querySelector('.reg-grid')).gridTemplateColumns)).split(' ').length, 1);
  await shot(page, 'register-step1-narrow.png');
  await page.setViewportSize({ width: 1280, height: 860 });

  const step1Error = async (fields, message) => {
    for (const [id, value] of Object.entries(fields)) await page.fill(id, value);
    await page.click('#step1 .btn-main');
    assert.equal(await text('#s1-error'), message);
    assert.ok(await visible('#s1-error'));
    assert.ok(await visible('#step1'));
  };
  await step1Error({}, 'Remplissez tous les champs');
  await step1Error({ '#r-email': 'nina@exemple.fr', '#r-pseudo': '   ', '#r-pass': 'motdepasse', '#r-pass2': 'motdepasse' },
    'Remplissez tous les champs');
  await step1Error({ '#r-pseudo': 'nina', '#r-pass2': 'motdepassf' }, 'Les mots de passe ne correspondent pas');
  // An error stays while its cause does, and goes as soon as the field is corrected.
  await page.fill('#r-pseudo', 'ninab');
  assert.ok(await visible('#s1-error'));
  await page.fill('#r-pass2', 'motdepasse');
  assert.equal(await visible('#s1-error'), false);
  await step1Error({ '#r-pass': '1234567', '#r-pass2': '1234567' }, 'Mot de passe trop court (min. 8 caractères)');
  await step1Error({ '#r-pass': 'motdepasse', '#r-pass2': 'motdepasse', '#r-pseudo': ' ab ' },
    'Pseudo trop court (min. 3 caractères)');
  await page.fill('#r-pseudo', 'ab');
  assert.equal(await text('#pseudo-status'), 'Minimum 3 caractères');
  assert.equal(await page.locator('#pseudo-status').getAttribute('class'), 'field-status err');

  // The pseudo hint waits for the typing to stop.
  await page.fill('#r-pseudo', '');
  await page.type('#r-pseudo', 'nina<b>', { delay: 30 });
  assert.equal(await text('#pseudo-status'), 'Minimum 3 caractères');
  await waitFor(async () => (await text('#pseudo-status')) === '@nina<b> — disponible', 'pseudo hint');
  assert.equal(await page.locator('#pseudo-status').getAttribute('class'), 'field-status ok');

  // E-mail: no "@", no check; one check per pause in typing.
  await page.fill('#r-email', '');
  checks.length = 0;
  await page.type('#r-email', 'prisexemple.fr', { delay: 20 });
  await page.waitForTimeout(600);
  assert.deepEqual(checks, []);
  assert.equal(await text('#email-status'), '');
  await page.fill('#r-email', '');
  await page.type('#r-email', ' PRIS@exemple.fr', { delay: 40 });
  await waitFor(async () => (await text('#email-status')) !== '', 'e-mail status');
  assert.equal(checks.length, 1, 'debounced: ' + checks.join(' '));
  assert.ok(checks[0].endsWith('?email=PRIS%40exemple.fr'), checks[0]);
  assert.equal(await text('#email-status'), '✗ Cet email est déjà utilisé');
  assert.equal(await page.locator('#email-status').getAttribute('class'), 'field-status err');
  await step1Error({}, 'Cet email est déjà utilisé');
  await page.fill('#r-email', 'nina@exemple.fr');
  await waitFor(async () => (await text('#email-status')) === '✓ Email disponible', 'available e-mail');
  assert.equal(await visible('#s1-error'), false, 'the e-mail found free clears its error');

  // A taken pseudo shows at step 1, before any wallet file is made, and holds the wizard there;
  // a free one clears it.
  await page.fill('#r-pseudo', 'pris');
  await waitFor(async () => (await text('#pseudo-status')) === '✗ Ce pseudo est déjà pris', 'taken pseudo');
  assert.equal(await page.locator('#pseudo-status').getAttribute('class'), 'field-status err');
  await step1Error({}, 'Ce pseudo est déjà pris');
  await page.fill('#r-pseudo', 'nina');
  await waitFor(async () => (await text('#pseudo-status')) === '@nina — disponible', 'free pseudo');

  // A 30-character pseudo passes here; the server refuses it at the end.
  const longPseudo = 'n'.repeat(30);
  await page.fill('#r-pseudo', '  ' + longPseudo);
  await page.click('#step1 .btn-main');

  // ---- step 2 ----
  await page.locator('#wallet-ready').waitFor({ state: 'visible' });
  assert.deepEqual(await stepState(), ['wp-step done', 'wp-step active', 'wp-step']);
  assert.equal(await visible('#step1'), false);
  assert.equal(await visible('#wallet-gen-status'), false);
  const firstAddress = await text('#gen-address');
  assert.match(firstAddress, /^BRV[0-9a-f]{32}$/);
  await shot(page, 'register-step2.png');
  // Back and on again: a new key pair.
  await page.click('#wallet-ready .btn-back');
  assert.ok(await visible('#step1'));
  assert.equal(await page.inputValue('#r-email'), 'nina@exemple.fr');
  await page.click('#step1 .btn-main');
  await page.locator('#wallet-ready').waitFor({ state: 'visible' });
  const address = await text('#gen-address');
  assert.notEqual(address, firstAddress);
  await page.click('#wallet-ready .btn-main');

  // ---- step 3 ----
  assert.deepEqual(await stepState(), ['wp-step done', 'wp-step done', 'wp-step active']);
  const pubHex = await text('#kd-pubkey');
  const privHex = await text('#kd-privkey');
  assert.equal(await text('#kd-address'), address);
  assert.match(pubHex, /^04[0-9a-f]{128}$/);
  assert.equal(address, 'BRV' + crypto.createHash('sha256').update(pubHex).digest('hex').slice(0, 32));
  // The private key is the PKCS#8 form of the pair's other half.
  const priv = crypto.createPrivateKey({ key: Buffer.from(privHex, 'hex'), format: 'der', type: 'pkcs8' });
  assert.equal(priv.asymmetricKeyDetails.namedCurve, 'prime256v1');
  const derivedPub = crypto.createPublicKey(priv).export({ format: 'jwk' });
  const rawPub = Buffer.concat([Buffer.from([4]), Buffer.from(derivedPub.x, 'base64url'), Buffer.from(derivedPub.y, 'base64url')]);
  assert.equal(rawPub.toString('hex'), pubHex);

  const createState = () => page.evaluate(() => {
    const b = document.getElementById('btn-create');
    return [b.disabled, b.style.opacity, b.style.cursor];
  });
  assert.deepEqual(await createState(), [true, '0.4', 'not-allowed']);
  assert.ok(await page.isDisabled('#r-confirm'));
  assert.ok(await visible('#blocked-hint'));
  assert.equal(await visible('#download-confirm'), false);
  await page.locator('#btn-create').click({ force: true });
  assert.equal(registrations.length, 0);

  await page.click('.key-row button >> nth=0');
  await waitFor(async () => (await page.locator('.key-row button >> nth=0').textContent()) === '✓ Copié', 'copied label');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), address);
  await waitFor(async () => (await page.locator('.key-row button >> nth=0').textContent()) === 'Copier', 'copy label back', 3000);
  await shot(page, 'register-step3.png');

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btn-download')]);
  assert.equal(download.suggestedFilename(), `brimvale-wallet-${longPseudo}.json`);
  const fileText = fs.readFileSync(await download.path(), 'utf8');
  const wallet = JSON.parse(fileText);
  assert.deepEqual(Object.keys(wallet), ['// ATTENTION', 'pseudo', 'address', 'public_key', 'private_key', 'created_at', 'network']);
  assert.equal(wallet['// ATTENTION'], 'Ne partagez jamais ce fichier. Votre clé privée contrôle vos BRV.');
  assert.deepEqual([wallet.pseudo, wallet.address, wallet.public_key, wallet.private_key, wallet.network],
    [longPseudo, address, pubHex, privHex, 'Brimvale Mainnet']);
  assert.match(wallet.created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.equal(fileText, JSON.stringify(wallet, null, 2));
  assert.ok(await visible('#download-confirm'));
  assert.match(await page.locator('#btn-download').getAttribute('class'), /\bdownloaded\b/);
  assert.equal(await visible('#blocked-hint'), false);
  assert.deepEqual(await createState(), [true, '0.4', 'not-allowed']);
  await page.check('#r-confirm');
  assert.deepEqual(await createState(), [false, '1', 'pointer']);
  await page.uncheck('#r-confirm');
  assert.deepEqual(await createState(), [true, '0.4', 'not-allowed']);
  await page.check('#r-confirm');
  await shot(page, 'register-step3-ready.png');

  await page.click('#btn-create');
  await waitFor(async () => visible('#s3-error'), 'server refusal');
  assert.equal(await text('#s3-error'), 'Pseudo invalide (3-24 caractères)');
  assert.ok(await visible('#step3'));
  assert.equal(registrations.length, 1);

  // ---- start again with a good pseudo ----
  await page.click('text=← Recommencer');
  await page.waitForLoadState('load');
  assert.equal(await page.inputValue('#r-email'), '');
  await page.fill('#r-email', 'Nina@Exemple.fr ');
  await page.fill('#r-pseudo', ' Nina&Co');
  await page.fill('#r-pass', 'motdepasse');
  await page.fill('#r-pass2', 'motdepasse');
  await page.click('#step1 .btn-main');
  await page.locator('#wallet-ready').waitFor({ state: 'visible' });
  const finalAddress = await text('#gen-address');
  await page.click('#wallet-ready .btn-main');
  // Ticking first is impossible: the box only opens after the download.
  const [download2] = await Promise.all([page.waitForEvent('download'), page.click('#btn-download')]);
  assert.equal(download2.suggestedFilename(), 'brimvale-wallet-Nina&Co.json');
  await page.check('#r-confirm');
  await page.click('#btn-create');
  await page.locator('.success-card').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#step3').count(), 0);
  const card = await text('.success-card');
  assert.ok(card.includes('Compte créé !'), card);
  assert.ok(card.includes('Un email de confirmation a été envoyé à nina@exemple.fr'), card);
  assert.ok(card.includes('Votre fichier wallet a été téléchargé. Conservez-le précieusement.'), card);
  assert.equal(await page.locator('.success-card a').getAttribute('href'), '/wallet');
  await shot(page, 'register-success.png');

  const sent = registrations[1];
  assert.deepEqual(Object.keys(sent), ['email', 'password', 'pseudo', 'address', 'pub_key', 'avatar', 'challenge', 'signature']);
  assert.deepEqual([sent.email, sent.password, sent.pseudo, sent.address],
    ['Nina@Exemple.fr', 'motdepasse', 'Nina&Co', finalAddress]);
  assert.match(sent.pub_key, /^04[0-9a-f]{128}$/);
  // The address is proven: the wizard signed the server's challenge with the wallet's key.
  assert.match(sent.challenge, /^[0-9a-f]{64}$/);
  assert.match(sent.signature, /^[0-9a-f]{128}$/);
  const sentKey = crypto.createPublicKey({ key: { kty: 'EC', crv: 'P-256',
    x: Buffer.from(sent.pub_key.slice(2, 66), 'hex').toString('base64url'),
    y: Buffer.from(sent.pub_key.slice(66), 'hex').toString('base64url') }, format: 'jwk' });
  assert.ok(crypto.verify('sha256', Buffer.from(sent.challenge), { key: sentKey, dsaEncoding: 'ieee-p1363' },
    Buffer.from(sent.signature, 'hex')));
  const a = sent.avatar;
  assert.deepEqual(Object.keys(a), ['shape', 'body_color', 'bg_color', 'expression', 'eyes', 'mouth', 'accessory']);
  assert.equal(a.shape, 'circle');
  assert.equal(a.expression, 'neutre');
  assert.match(a.body_color, /^#[0-9a-f]{6}$/);
  assert.match(a.bg_color, /^#[0-9a-f]{6}$/);
  assert.ok(['normal', 'gros', 'en_amande', 'fermes', 'etoile'].includes(a.eyes));
  assert.ok(['neutre', 'sourire', 'triste', 'fou', 'mechant'].includes(a.mouth));
  assert.ok(['aucun', 'casquette', 'chapeau', 'couronne', 'bandana'].includes(a.accessory));

  // ---- the mail's link ----
  const mailFile = await waitFor(() => {
    const box = path.join(work, 'outbox');
    const names = fs.existsSync(box) ? fs.readdirSync(box) : [];
    const found = names.map((n) => fs.readFileSync(path.join(box, n), 'utf8')).find((m) => m.includes('To: nina@exemple.fr'));
    return found;
  }, 'verification mail');
  const link = mailFile.match(/href="([^"]+\/verify\?token=[0-9a-f]{64})"/)[1];
  assert.ok(link.startsWith(base + '/verify?token='));

  // Not confirmed yet: the login page says so.
  await page.click('.success-card a');
  await page.waitForURL(base + '/wallet');
  assert.equal(await page.title(), 'Wallet — Connexion — Brimvale');
  await page.fill('#l-email', 'nina@exemple.fr');
  await page.fill('#l-pass', 'motdepasse');
  await page.click('text=Se connecter');
  await waitFor(async () => visible('#l-error'), 'login refusal');
  assert.equal(await text('#l-error'), 'Veuillez confirmer votre adresse email avant de vous connecter.');

  await page.goto(link);
  assert.equal(await page.title(), 'Compte vérifié — Brimvale');
  assert.ok((await text('main')).includes('Bienvenue @Nina&Co ! Votre compte est activé et votre wallet BRV est prêt.'));
  assert.ok((await text('main')).includes("Connectez-vous avec l'email et le mot de passe du compte @Nina&Co"));
  // The link opens no session: the visitor logs in with the password.
  assert.equal(await page.locator('.nav-user').count(), 0, 'not logged in by the link');
  await shot(page, 'verify-success.png');
  await page.click('main a.btn-main');
  await page.waitForURL(base + '/wallet');
  await page.fill('#l-email', 'nina@exemple.fr');
  await page.fill('#l-pass', 'motdepasse');
  await Promise.all([page.waitForURL(`${base}/wallet/dashboard`), page.press('#l-pass', 'Enter')]);
  await page.goto(link);
  assert.ok((await text('main')).includes('Lien invalide ou expiré.'));
  await shot(page, 'verify-error.png');

  // Logged in: the login page forwards to the wallet.
  const forwarded = await page.goto(`${base}/wallet`);
  assert.equal(new URL(forwarded.url()).pathname, '/wallet/dashboard');

  // ---- logout, then login with Enter ----
  await page.goto(`${base}/wallet/logout`);
  assert.equal(new URL(page.url()).pathname, '/wallet');
  assert.equal(await page.title(), 'Wallet — Connexion — Brimvale');
  await shot(page, 'login.png');
  await page.click('text=Se connecter');
  assert.equal(await text('#l-error'), 'Remplissez tous les champs');
  await page.fill('#l-email', '  NINA@exemple.fr ');
  await page.fill('#l-pass', 'mauvais mot');
  await page.press('#l-pass', 'Enter');
  await waitFor(async () => (await text('#l-error')) === 'Email ou mot de passe incorrect', 'wrong password');
  await shot(page, 'login-error.png');
  await page.fill('#l-pass', 'motdepasse');
  await Promise.all([page.waitForURL(`${base}/wallet/dashboard`), page.press('#l-pass', 'Enter')]);
  const cookies = await context.cookies(base);
  assert.ok(cookies.some((c) => c.name === 'brv_session' && c.httpOnly), 'session cookie');

  // ---- outside a secure context ----
  const plain = await context.newPage();
  plain.on('pageerror', (err) => errors.push(err.message));
  await context.clearCookies();
  await plain.goto(`http://brv.test:${port}/wallet/register`);
  assert.equal(await plain.evaluate(() => window.isSecureContext), false);
  const warning = `Votre navigateur ne permet pas de créer un wallet sur cette page : elle n'est pas ouverte dans un contexte sécurisé. Ouvrez l'explorateur en HTTPS, ou sur la machine qui l'héberge à l'adresse http://localhost:${port}/wallet/register.`;
  assert.ok(await plain.locator('#crypto-missing').isVisible());
  assert.equal(await plain.locator('#crypto-missing').textContent(), warning);
  await plain.fill('#r-email', 'autre@exemple.fr');
  await plain.fill('#r-pseudo', 'autre');
  await plain.fill('#r-pass', 'motdepasse');
  await plain.fill('#r-pass2', 'motdepasse');
  await plain.click('#step1 .btn-main');
  assert.equal(await plain.locator('#gen-status-text').textContent(), warning);
  assert.equal(await plain.locator('#wallet-gen-status .spinner').isVisible(), false);
  assert.equal(await plain.locator('#wallet-ready').isVisible(), false);
  await plain.click('#gen-failed-actions .btn-back');
  assert.ok(await plain.locator('#step1').isVisible());
  await plain.click('#step1 .btn-main');
  await shot(plain, 'register-insecure.png');

  assert.deepEqual(errors, [], 'no script error');
  console.log(`ok${shotDir ? ` — screenshots in ${shotDir}` : ''}`);
} finally {
  if (context) await context.close();
  await stopExplorer(explorer);
  fs.rmSync(work, { recursive: true, force: true });
}
