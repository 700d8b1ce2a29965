// Requests forged by another site in a real Chromium: a text/plain form that would log the
// visitor into the attacker's account, and a form that would log the visitor out, are refused;
// the same flows from the explorer's own pages keep working, twice in a row.
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';

import {
  CHROMIUM_ARGS, insertAccount, launchExplorer, scratchDir, stopExplorer,
} from './lib.mjs';

const EMAIL = 'attaquant@example.test';
const PASSWORD = 'motdepasse-solide-42';
const ACCOUNT = { email: EMAIL, password: PASSWORD, pseudo: 'attaquant', address: 'BRV' + 'ab'.repeat(16) };
const REFUSED = { error: 'Requête refusée : origine non autorisée' };

const work = scratchDir('brv-xsite-');
const { proc: explorer, base } = await launchExplorer(work, { EXPLORER_HOST: '127.0.0.1' });

// The attacker's site: another host name, so another site for the browser.
const forms = {
  '/login': `<form method="POST" action="${base}/api/auth/login" enctype="text/plain">
    <input name='{"email":"${EMAIL}","password":"${PASSWORD}","x":"' value='"}'></form>`,
  '/logout': `<form method="POST" action="${base}/wallet/logout"></form>`,
};
const attacker = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(`<!doctype html><body>${forms[req.url] || ''}<script>document.forms[0].submit()</script>`);
});
await new Promise((resolve) => attacker.listen(0, '127.0.0.1', resolve));
const evil = `http://localhost:${attacker.address().port}`;

let context;
try {
  insertAccount(work, ACCOUNT);
  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, viewport: { width: 390, height: 844 },
  });
  const page = context.pages()[0] || await context.newPage();
  const session = async () => (await context.cookies(base)).find((c) => c.name === 'brv_session');

  // A forged form answer: the refusal, as JSON, and the browser's cookies unchanged.
  async function forged(form) {
    // The forged POST's answer, not that of a request the previous page still had in flight.
    const answer = page.waitForResponse((res) => res.url().startsWith(base) && res.request().method() === 'POST');
    await page.goto(evil + form);
    const res = await answer;
    assert.equal(res.status(), 403, form);
    assert.deepEqual(await res.json(), REFUSED);
  }

  for (let round = 1; round <= 2; round++) {
    await forged('/login');
    assert.equal(await session(), undefined, 'the cross-site login set no session');

    // The explorer's own login page works.
    await page.goto(`${base}/wallet`);
    await page.fill('#l-email', EMAIL);
    await page.fill('#l-pass', PASSWORD);
    await Promise.all([page.waitForURL(`${base}/wallet/dashboard`), page.click('.btn-main')]);
    const cookie = await session();
    assert.ok(cookie, 'logged in from the login page');

    // Another site cannot log the visitor out...
    await forged('/logout');
    assert.equal((await session())?.value, cookie.value);
    await page.goto(`${base}/wallet`);
    assert.equal(page.url(), `${base}/wallet/dashboard`, 'still logged in: the login page sends on');

    // ...but a link of the explorer's own pages does.
    await page.goto(`${base}/`);
    await Promise.all([page.waitForURL(`${base}/wallet`), page.evaluate(() => { location.href = '/wallet/logout'; })]);
    assert.equal(await session(), undefined, `round ${round}: logged out`);
  }
  console.log('cross-site requests: ok');
} finally {
  if (context) await context.close();
  attacker.close();
  await stopExplorer(explorer);
}
