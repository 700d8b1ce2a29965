// The web wallet in a real Chromium: log in, the dashboard's balance and latest entries, the send
// form's live figures, checks, pop-up and success card, a second send refused while the first
// waits, the pending entry, the receive page's copy button and QR code, the history, the profile;
// then the command-line miner carries the transfer into a block and the history shows it there.
// Every page is also checked at a phone's width. Screenshots go to BRV_SCREENSHOTS.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import {
  CHROMIUM_ARGS, bin, blockHash, freePort, insertAccount, scratchDir, keepShot, startExplorer,
  stopExplorer, waitListening,
} from './lib.mjs';

const ADDRESS = 'BRV' + '5a'.repeat(16);
const OTHER = 'BRV' + 'e'.repeat(32);
const EMAIL = 'alice@wallet.test';
const NEWCOMER = 'BRV' + '7'.repeat(32); // never in the chain
const PASSWORD = 'motdepasse';
const MINED = 17; // blocks mined by the account: more than the dashboard's 15

// Genesis, then MINED blocks of the account (11 coins each); block 3 also carries a transfer to
// it. Difficulty 0, so the command-line miner seals the next block at once.
function walletChain() {
  const blocks = [{
    Index: 0, Timestamp: 1742000000, Transactions: ['Brimvale Genesis Block - BRV - 2026'],
    PreviousHash: '0'.repeat(64), Hash: '0'.repeat(48) + 'brimvalegenesis00', Nonce: 0, Difficulty: 3,
    Reward: 11, MinerAddress: 'genesis',
  }];
  for (let i = 1; i <= MINED; i++) {
    const prev = blocks[blocks.length - 1];
    const txs = i === 3 ? [`${OTHER}->${ADDRESS}:7BRV:fee1:treasury0`] : [];
    const b = {
      Index: i, Timestamp: prev.Timestamp + 3600, Transactions: txs, PreviousHash: prev.Hash, Hash: '',
      Nonce: 0, Difficulty: 0, Reward: 11, MinerAddress: ADDRESS,
    };
    b.Hash = blockHash(b.Index, b.Timestamp, txs, b.PreviousHash, 0, ADDRESS);
    blocks.push(b);
  }
  return { blocks, difficulty: 0, total_supply: 11 * (MINED + 1) };
}

// The pages' date forms, in UTC (the browser runs in UTC below).
const two = (n) => String(n).padStart(2, '0');
function frDate(ts) {
  const d = new Date(ts * 1000);
  return `${two(d.getUTCDate())}/${two(d.getUTCMonth() + 1)}/${d.getUTCFullYear()}`;
}
function frDateTime(ts) {
  const d = new Date(ts * 1000);
  return `${frDate(ts)} ${two(d.getUTCHours())}:${two(d.getUTCMinutes())}`;
}

const work = scratchDir('brv-wallet-');
fs.writeFileSync(path.join(work, 'brimvale_chain.json'), JSON.stringify(walletChain(), null, 2));
const BALANCE = 11 * MINED;

let explorer = null;
let port = 0;
let context;

async function start() {
  port = await freePort();
  explorer = startExplorer(work, port);
  await waitListening(port, explorer);
}

const url = (p) => `http://127.0.0.1:${port}${p}`;

try {
  await start();
  // The explorer has made its store: the account goes straight into it.
  for (let i = 0; i < 200 && !fs.existsSync(path.join(work, 'brimvale.db')); i++) {
    await new Promise((r) => setTimeout(r, 50));
  }
  insertAccount(work, { email: EMAIL, password: PASSWORD, pseudo: 'alice', address: ADDRESS });
  insertAccount(work, { email: 'bob@wallet.test', password: PASSWORD, pseudo: 'bob', address: NEWCOMER, id: '626f62626f62626f62626f62' });

  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, viewport: { width: 1280, height: 900 }, timezoneId: 'UTC',
  });
  const page = context.pages()[0] || await context.newPage();
  const errors = [];
  const foreign = [];
  page.on('pageerror', (err) => errors.push(err.message));
  // A blob: address of the page's own origin (the background's worker) is not another host.
  page.on('request', (req) => { if (!req.url().replace(/^blob:/, '').startsWith('http://127.0.0.1:')) foreign.push(req.url()); });
  const shot = (name) => keepShot(page, `wallet-${name}.png`, { fullPage: true });

  async function login(email = EMAIL) {
    await page.goto(url('/wallet/dashboard'));
    assert.equal(new URL(page.url()).pathname, '/wallet', 'a visitor is sent to the login page');
    await page.fill('#l-email', email);
    await page.fill('#l-pass', PASSWORD);
    await Promise.all([page.waitForURL(url('/wallet/dashboard')), page.click('text=Se connecter')]);
  }

  const rows = (list) => page.$$eval(`#${list} .tx-row`, (els) => els.map((el) => ({
    href: el.getAttribute('href'),
    label: el.querySelector('.tx-label').textContent,
    sub: el.querySelector('.tx-sub').textContent,
    amount: el.querySelector('.tx-amount').textContent,
    side: el.querySelector('.tx-date').textContent,
    cls: el.querySelector('.tx-amount').className,
  })));
  const listReady = (list) => page.waitForFunction(
    (id) => document.getElementById(id).textContent !== 'Chargement...', list);

  // ---- dashboard ----
  await login();
  await listReady('tx-list');
  assert.equal(await page.textContent('#balance-amount'), `${BALANCE} BRV`);
  let dash = await rows('tx-list');
  assert.equal(dash.length, 15, 'the latest 15 entries');
  assert.deepEqual(dash[0], {
    href: `/block/${MINED}`, label: `Bloc miné #${MINED}`, sub: `Bloc #${MINED}`, amount: '+11 BRV',
    side: frDate(1742000000 + 3600 * MINED),
    cls: 'tx-amount pos',
  });
  // Newest first: of the 18 entries, block 3's transfer is the 15th; its mining entry is left out.
  assert.deepEqual(dash.slice(-2).map((r) => r.label), ['Bloc miné #4', 'Réception']);
  await shot('dashboard');

  // ---- send: live figures, checks, pop-up ----
  await page.click('.wactions >> text=Envoyer');
  await page.waitForURL(url('/wallet/send'));
  const figures = () => page.evaluate(() => ['fee-val', 'treasury-val', 'total-val']
    .map((id) => document.getElementById(id).parentElement.textContent));
  assert.deepEqual(await figures(), ['1 BRV', '0 BRV', '-- BRV']);
  for (const [amount, want] of [['100', ['1 BRV', '0 BRV', '101 BRV']], ['101', ['2 BRV', '0 BRV', '103 BRV']],
    ['1000', ['2 BRV', '1 BRV', '1003 BRV']], ['', ['1 BRV', '0 BRV', '-- BRV']], ['150', ['2 BRV', '0 BRV', '152 BRV']]]) {
    await page.fill('#s-amount', amount);
    assert.deepEqual(await figures(), want, `figures for "${amount}"`);
  }
  const formError = async () => (await page.isVisible('#s-error')) ? page.textContent('#s-error') : null;
  await page.fill('#s-to', 'XYZ123');
  await page.click('#btn-send');
  assert.equal(await formError(), 'Adresse invalide (doit commencer par BRV)');
  await page.fill('#s-to', `  ${OTHER} `);
  await page.fill('#s-amount', '1000');
  await page.click('#btn-send');
  assert.equal(await formError(), 'Solde insuffisant');
  await page.fill('#s-amount', '0');
  await page.click('#btn-send');
  assert.equal(await formError(), 'Montant invalide');
  await page.fill('#s-amount', '150');
  await page.click('#btn-send');
  assert.equal(await formError(), null, 'the error line hides again');
  assert.ok(await page.isVisible('#send-modal'));
  const modalRows = await page.$$eval('#send-modal .wmodal-row', (els) => els.map((el) => el.innerText.replace(/\s+/g, ' ')));
  assert.deepEqual(modalRows, [`Destinataire ${OTHER.slice(0, 16)}...`, 'Montant 150 BRV', 'Frais réseau 2 BRV',
    'Trésorerie (0.1%) 0 BRV', 'Total débité 152 BRV']);
  assert.equal(await page.textContent('#send-modal-title'), "Confirmer l'envoi");
  await shot('send-confirm');
  await page.click('#btn-cancel');
  assert.ok(!(await page.isVisible('#send-modal')), 'Annuler closes the pop-up');
  await page.click('#btn-send');
  await page.mouse.click(5, 5); // outside the box
  assert.ok(!(await page.isVisible('#send-modal')), 'a click outside closes the pop-up');
  // By keyboard alone: Tab stays inside the pop-up, Esc closes it and gives focus back.
  await page.focus('#btn-send');
  await page.keyboard.press('Enter');
  assert.ok(await page.isVisible('#send-modal'));
  for (let i = 0; i < 5; i++) {
    for (const key of ['Tab', 'Shift+Tab', 'Tab']) {
      await page.keyboard.press(key);
      assert.ok(await page.evaluate(() => document.getElementById('send-modal').contains(document.activeElement)),
        `focus stays in the pop-up after ${key}`);
    }
  }
  await page.keyboard.press('Escape');
  assert.ok(!(await page.isVisible('#send-modal')), 'Esc closes the pop-up');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'btn-send', 'focus back on the opener');
  assert.ok(!fs.existsSync(path.join(work, 'mempool.json')), 'nothing sent yet');

  // ---- send: confirm, success card ----
  await page.click('#btn-send');
  await page.click('#btn-confirm');
  await page.waitForSelector('#send-success', { state: 'visible' });
  const txId = await page.textContent('#success-txid');
  const pool = JSON.parse(fs.readFileSync(path.join(work, 'mempool.json'), 'utf8'));
  assert.equal(pool.length, 1);
  assert.deepEqual([pool[0].ID, pool[0].From, pool[0].To, pool[0].Amount, pool[0].Fee], [txId, ADDRESS, OTHER, 150, 2]);
  assert.match(await page.textContent('#send-success'), /Transaction envoyée\u00a0!.*TX\u00a0: [0-9a-f]{64}.*Sera confirmée dans le prochain bloc\./s);
  assert.ok(!(await page.isVisible('#send-form')));
  await shot('send-success');

  // A second send while the first waits: the server's refusal shows, the button comes back.
  await page.goto(url('/wallet/send'));
  await page.fill('#s-to', OTHER);
  await page.fill('#s-amount', '10');
  await page.click('#btn-send');
  await page.click('#btn-confirm');
  await page.waitForFunction(() => !document.getElementById('s-error').classList.contains('hidden'));
  assert.equal(await formError(), 'Transaction invalide ou doublon');
  assert.equal(await page.textContent('#btn-confirm'), 'Confirmer');
  assert.ok(!(await page.isDisabled('#btn-confirm')));
  assert.equal(JSON.parse(fs.readFileSync(path.join(work, 'mempool.json'), 'utf8')).length, 1);

  // ---- the pending entry ----
  await page.goto(url('/wallet/dashboard'));
  await listReady('tx-list');
  dash = await rows('tx-list');
  assert.equal(dash.length, 15);
  assert.deepEqual([dash[0].href, dash[0].label, dash[0].sub, dash[0].amount, dash[0].cls],
    [null, 'Envoi', 'En attente', '-150 BRV', 'tx-amount neg']);
  assert.equal(dash[1].label, `Bloc miné #${MINED}`);
  await shot('dashboard-pending');

  // ---- receive ----
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: url('') });
  await page.goto(url('/wallet/receive'));
  assert.equal(await page.textContent('#recv-address'), ADDRESS);
  assert.ok(!(await page.isVisible('#copy-ok')));
  await page.click('#btn-copy');
  await page.waitForSelector('#copy-ok', { state: 'visible' });
  assert.equal(await page.textContent('#copy-ok'), 'Adresse copiée\u00a0!');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), ADDRESS);
  await page.waitForSelector('#copy-ok', { state: 'hidden', timeout: 5000 });
  const qr = await page.$eval('#recv-qr svg', (svg) => {
    const r = svg.getBoundingClientRect();
    return { w: r.width, h: r.height, path: svg.querySelector('path').getAttribute('d').length };
  });
  assert.deepEqual([qr.w, qr.h], [200, 200]);
  assert.ok(qr.path > 500, 'the QR code has modules');
  await shot('receive');

  // ---- history ----
  await page.goto(url('/wallet/history'));
  await listReady('hist-list');
  let hist = await rows('hist-list');
  assert.equal(hist.length, MINED + 2, 'every entry and the pending one');
  assert.deepEqual([hist[0].label, hist[0].sub, hist[0].side], ['Bloc miné #1', frDateTime(1742000000 + 3600), 'Bloc #1']);
  assert.deepEqual([hist.at(-1).label, hist.at(-1).side, hist.at(-1).href], ['Envoi', 'En attente', null]);
  await shot('history');

  // ---- profile: badges from the public profile, or the list's failure state ----
  await page.goto(url('/wallet/profile'));
  await page.waitForFunction(() => document.getElementById('profile-badges').textContent !== 'Chargement...');
  const badges = await page.textContent('#profile-badges');
  const chips = await page.$$eval('#profile-badges .badge-item', (els) => els.length);
  assert.ok(chips > 0 || ['Aucun badge', 'Badges indisponibles'].includes(badges), badges);
  assert.equal(await page.textContent('.wprofile-pseudo'), '@alice');
  assert.ok(await page.isVisible('.wprofile-avatar svg[width="80"]'));
  await shot('profile');

  // ---- phone width ----
  await page.setViewportSize({ width: 390, height: 844 });
  for (const p of ['dashboard', 'send', 'receive', 'history', 'profile']) {
    await page.goto(url(`/wallet/${p}`));
    if (p === 'dashboard' || p === 'history') await listReady(p === 'dashboard' ? 'tx-list' : 'hist-list');
    await shot(`${p}-phone`);
    // Only the wallet's own column is checked here: the header is the layout's.
    const overflow = await page.evaluate(() => [...document.querySelectorAll('.wallet-layout, .wallet-layout *')]
      .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 0.5)
      .map((el) => el.className || el.tagName));
    assert.deepEqual(overflow, [], `${p} fits 390 px`);
  }
  await page.goto(url('/wallet/send'));
  await page.fill('#s-to', OTHER);
  await page.fill('#s-amount', '20');
  await page.click('#btn-send');
  const box = await page.$eval('#send-modal .modal-box', (el) => el.getBoundingClientRect().toJSON());
  assert.ok(box.left >= 0 && box.right <= 390, 'the pop-up fits the phone');
  await shot('send-confirm-phone');
  await page.setViewportSize({ width: 1280, height: 900 });

  // ---- the command-line miner carries the transfer into a block ----
  await stopExplorer(explorer);
  const out = execFileSync(bin, ['mine', ADDRESS], { cwd: work, env: { ...process.env, TZ: 'UTC' } }).toString();
  assert.match(out, new RegExp(`#${MINED + 1}`), out);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(work, 'mempool.json'), 'utf8')), []);
  await start();
  await login(); // sessions live in the explorer's memory
  await page.goto(url('/wallet/history'));
  await listReady('hist-list');
  hist = await rows('hist-list');
  assert.equal(hist.length, MINED + 3);
  assert.deepEqual(hist.slice(-2).map((r) => [r.label, r.side, r.href, r.amount]), [
    [`Bloc miné #${MINED + 1}`, `Bloc #${MINED + 1}`, `/block/${MINED + 1}`, '+11 BRV'],
    ['Envoi', `Bloc #${MINED + 1}`, `/block/${MINED + 1}`, '-150 BRV'],
  ]);
  assert.equal(await page.$$eval('#hist-list .tx-pending', (els) => els.length), 0, 'nothing pending any more');
  await shot('history-mined');
  await page.click(`#hist-list a[href="/block/${MINED + 1}"] >> nth=1`);
  await page.waitForURL(url(`/block/${MINED + 1}`));
  assert.match(await page.content(), new RegExp(`${ADDRESS}-&gt;${OTHER}:150BRV:fee2:treasury0`));

  // ---- log out; an account the chain has never seen ----
  await page.goto(url('/wallet/profile'));
  await Promise.all([page.waitForURL(url('/wallet')), page.click('.wnav-item.logout')]);
  await login('bob@wallet.test');
  await listReady('tx-list');
  assert.equal(await page.textContent('#balance-amount'), '0 BRV');
  assert.equal(await page.textContent('#tx-list'), 'Aucune transaction');
  await page.goto(url('/wallet/history'));
  await listReady('hist-list');
  assert.equal(await page.textContent('#hist-list'), 'Aucune transaction');
  await page.goto(url('/wallet/send'));
  await page.fill('#s-to', ADDRESS);
  await page.fill('#s-amount', '1');
  await page.click('#btn-send');
  assert.equal(await formError(), 'Solde insuffisant');

  assert.deepEqual(errors, [], 'no script errors');
  assert.deepEqual(foreign, [], 'nothing fetched from another host');
  console.log('wallet browser test: ok');
} finally {
  if (context) await context.close();
  if (explorer) await stopExplorer(explorer);
}
