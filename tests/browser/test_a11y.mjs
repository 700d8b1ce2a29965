// Accessibility audit (axe-core, served from node_modules) of every page state, at desktop and
// phone widths: no critical or serious finding, and no page wider than a 360 px phone.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import {
  CHROMIUM_ARGS, fixtureChain, freePort, insertAccount, root, scratchDir, keepShot, startExplorer, stopExplorer,
  waitListening,
} from './lib.mjs';

const AXE = fs.readFileSync(path.join(root, 'node_modules/axe-core/axe.min.js'), 'utf8');
const ADDRESS = 'BRV' + '3c'.repeat(16);
const ACCOUNT = { email: 'audit@example.test', password: 'motdepasse-solide-42', pseudo: 'auditeur', address: ADDRESS };

// Each state: a path and what to do there before the audit.
const STATES = [
  ['home', '/'],
  ['block', '/block/1'],
  ['genesis', '/block/0'],
  ['address', `/address/${ADDRESS}`],
  ['no-block', '/block/99'],
  ['no-result', '/search?q=rien'],
  ['no-page', '/nulle/part'],
  ['mine', '/mine'],
  ['mine-cli', '/mine', (p) => p.click('#tabbtn-cli')],
  ['mine-guide', '/mine', (p) => p.click('#tabbtn-guide')],
  ['login', '/wallet'],
  ['login-error', '/wallet', (p) => p.click('.btn-main')],
  ['register', '/wallet/register'],
  ['verify-error', '/verify?token=ab'],
  ['mine-logged-in', '/mine', null, true],
  ['home-logged-in', '/', null, true],
];

const work = scratchDir('brv-a11y-');
fs.writeFileSync(path.join(work, 'brimvale_chain.json'), JSON.stringify(fixtureChain(ADDRESS, 1), null, 2));
const port = await freePort();
const explorer = startExplorer(work, port);
let context;
const report = [];
try {
  await waitListening(port, explorer);
  insertAccount(work, ACCOUNT);
  const base = `http://127.0.0.1:${port}`;
  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS,
  });
  const page = context.pages()[0] || await context.newPage();
  let loggedIn = false;
  for (const [name, url, act, needsLogin] of STATES) {
    if (needsLogin && !loggedIn) {
      const res = await page.request.post(`${base}/api/auth/login`,
        { data: { email: ACCOUNT.email, password: ACCOUNT.password } });
      assert.equal(res.status(), 200, await res.text());
      loggedIn = true;
    }
    for (const [width, height] of [[1366, 900], [360, 780]]) {
      await page.setViewportSize({ width, height });
      await page.goto(base + url, { waitUntil: 'load' });
      if (act) await act(page);
      await page.evaluate(AXE);
      const found = await page.evaluate(async () => {
        const r = await axe.run(document, { resultTypes: ['violations'] });
        return r.violations.filter((v) => v.impact === 'critical' || v.impact === 'serious')
          .map((v) => `${v.impact} ${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
      });
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      await keepShot(page, `a11y-${name}-${width}.png`, { fullPage: true });
      report.push({ state: `${name}@${width}`, found, wide });
    }
  }
} finally {
  if (context) await context.close();
  await stopExplorer(explorer);
  fs.rmSync(work, { recursive: true, force: true });
}
const findings = report.filter((r) => r.found.length);
const wide = report.filter((r) => r.wide > Number(r.state.split('@')[1]));
if (process.env.BRV_A11Y_COUNT) {
  console.log(JSON.stringify({ states: report.length, findings: findings.reduce((n, r) => n + r.found.length, 0),
    wide: wide.map((r) => `${r.state}: ${r.wide}px`) }));
}
assert.deepEqual(findings, [], 'no critical or serious axe finding');
assert.deepEqual(wide.map((r) => `${r.state}: ${r.wide}px`), [], 'no sideways scroll');
console.log(`ok — ${report.length} page states audited`);
