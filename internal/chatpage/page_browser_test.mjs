// The chat page in headless Chromium: the host's bridge functions are called
// from here, and what the page posts is caught by a stand-in of the web view's
// channel (window.chrome.webview). Checks the rows, the sending and typing
// states, the counter, both colour schemes and that the policy is enforced, and
// keeps screenshots in the given folder. Run it inside isolated.sh.
//   node page_browser_test.mjs PAGE.html SCREENSHOT_DIR
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../tools/webrtc-e2e/package.json'));
const { chromium } = require('playwright-core');

const [pageFile, shots] = process.argv.slice(2);
if (!pageFile || !shots) {
  console.error('usage: node page_browser_test.mjs PAGE.html SCREENSHOT_DIR');
  process.exit(2);
}
const html = fs.readFileSync(pageFile, 'utf8');
const URL = 'https://chat.invalid/';

const technician = (lines, extra = {}) => ({
  title: 'Chat with Dev Technician, Quenvo Support',
  technician: 'Dev Technician',
  initials: 'DT',
  company: 'Quenvo Support',
  recording: false,
  intro: 'Type a message to Dev Technician here.',
  maxText: 2000,
  lines,
  ...extra,
});
const them = (id, text, time = '10:0' + (id % 10)) => ({ id, kind: 'them', who: 'Dev Technician', text, time });
const you = (id, text, time = '10:1' + (id % 10)) => ({ id, kind: 'you', who: 'You', text, time });
const sys = (id, text, time = '') => ({ id, kind: 'system', who: '', text, time });

const results = [];
async function check(name, body) {
  try {
    await body();
    results.push(`ok   ${name}`);
  } catch (e) {
    results.push(`FAIL ${name}: ${e.message}`);
  }
}

// A fresh page: the channel stand-in is in place before the page's own script runs.
async function openPage(context, { clock = false } = {}) {
  const page = await context.newPage();
  const violations = [];
  page.on('console', (m) => {
    if (m.type() === 'error') violations.push(m.text());
  });
  await page.route(URL, (route) => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }));
  await page.addInitScript(() => {
    window.__posted = [];
    window.chrome = window.chrome || {};
    window.chrome.webview = { postMessage: (s) => window.__posted.push(s) };
  });
  if (clock) await page.clock.install({ time: 0 });
  await page.goto(URL);
  // Time moves only when the test says so. The installed clock runs with the real
  // one until paused, and a loaded machine may take seconds to load the page, so it
  // pauses an hour past the page's own time: never in its past, however slow.
  if (clock) await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 3600 * 1000);
  page.posted = async () => (await page.evaluate(() => window.__posted.splice(0))).map((s) => JSON.parse(s));
  page.violations = violations;
  return page;
}

const rowsOf = (page) =>
  page.$$eval('#log > .row:not(#introRow)', (rows) =>
    rows.map((r) => ({
      cls: r.className,
      sender: r.querySelector('.sender')?.textContent ?? null,
      text: r.querySelector('.pill')?.firstChild?.textContent ?? r.querySelector('.bubble')?.lastChild?.textContent ?? '',
      time: r.querySelector('.time')?.textContent ?? null,
    })));

async function main() {
  fs.mkdirSync(shots, { recursive: true });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'fl-chatpage-'));
  const context = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
    executablePath: process.env.FL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    timeout: 20000,
    viewport: { width: 380, height: 520 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  try {
    await run(context);
  } finally {
    await context.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

async function run(context) {
  let page = await openPage(context);

  await check('posts ready once at the end of loading', async () => {
    assert.deepEqual(await page.posted(), [{ t: 'ready' }]);
  });

  await check('shows the header and the rows, with continuation rows and system pills', async () => {
    await page.evaluate((v) => window.vorRender(v), technician([
      them(1, 'Hello, I am looking at your screen now.'),
      them(2, 'Can you open the printer settings?'),
      you(3, 'Yes, one moment'),
      you(4, 'Done. <b>not bold</b> https://example.invalid'),
      sys(5, 'The technician took control of the mouse', '10:20'),
      them(6, 'Thanks.'),
    ], { recording: true }));
    assert.equal(await page.textContent('#technician'), 'Dev Technician');
    assert.equal(await page.getAttribute('#technician', 'title'), 'Dev Technician');
    assert.equal(await page.textContent('#avatar'), 'DT');
    assert.equal(await page.textContent('#company'), 'Quenvo Support');
    assert.equal(await page.isVisible('#recording'), true);
    assert.equal(await page.title(), 'Chat with Dev Technician, Quenvo Support');
    assert.equal(await page.getAttribute('#log', 'aria-label'), 'Conversation with Dev Technician');
    assert.equal(await page.isVisible('#introRow'), true);
    const rows = await rowsOf(page);
    assert.deepEqual(rows.map((r) => r.cls), ['row them', 'row them more', 'row you', 'row you more', 'row system',
      'row them']);
    assert.deepEqual(rows.map((r) => r.sender), ['Dev Technician', null, null, null, null, 'Dev Technician']);
    assert.equal(rows[3].text, 'Done. <b>not bold</b> https://example.invalid');  // text, never markup
    assert.equal(await page.$$eval('#log b, #log a', (e) => e.length), 0);
    assert.equal(rows[4].time, '10:20');
    assert.equal(await page.$eval('#log > .row.you', (r) => r.querySelector('.sr')?.textContent), 'You');
    assert.deepEqual(await page.posted(), []);
  });
  await page.screenshot({ path: path.join(shots, 'light.png') });

  await check('adds only new lines, skips ids not above the last, and removes lines the host dropped', async () => {
    await page.evaluate(() => document.querySelectorAll('#log > .row').forEach((r) => { r.__old = true; }));
    const base = [them(1, 'Hello, I am looking at your screen now.'), them(2, 'Can you open the printer settings?'),
      you(3, 'Yes, one moment'), you(4, 'Done.'), sys(5, 'The technician took control of the mouse', '10:20'),
      them(6, 'Thanks.')];
    // 7 is new; 4.5 is new but not above the last shown (6).
    await page.evaluate((v) => window.vorRender(v), technician([...base.slice(0, 4), { ...them(4.5, 'late') },
      ...base.slice(4), them(7, 'One more thing.')]));
    let rows = await rowsOf(page);
    assert.deepEqual(rows.map((r) => r.text), ['Hello, I am looking at your screen now.',
      'Can you open the printer settings?', 'Yes, one moment', 'Done. <b>not bold</b> https://example.invalid',
      'The technician took control of the mouse', 'Thanks.', 'One more thing.']);
    assert.equal(rows[6].cls, 'row them more');
    assert.equal(await page.$$eval('#log > .row', (r) => r.filter((x) => x.__old).length), 7);  // intro + 6 kept
    // The oldest line goes; the next one continued it and is rebuilt with the name.
    await page.evaluate((v) => window.vorRender(v), technician([...base.slice(1), them(7, 'One more thing.')]));
    rows = await rowsOf(page);
    assert.equal(rows.length, 6);
    assert.deepEqual([rows[0].cls, rows[0].sender, rows[0].text], ['row them', 'Dev Technician',
      'Can you open the printer settings?']);
  });

  await check('a view without lines, or with a non-array, shows the header and empties the conversation', async () => {
    await page.evaluate((v) => window.vorRender(v), { technician: 'Ana', initials: 'A', company: 'X', intro: '' });
    assert.equal((await rowsOf(page)).length, 0);
    assert.equal(await page.textContent('#technician'), 'Ana');
    assert.equal(await page.isVisible('#recording'), false);
    assert.equal(await page.isVisible('#introRow'), false);
    await page.evaluate((v) => window.vorRender(v), technician('not a list', { technician: 7, initials: '' }));
    assert.equal((await rowsOf(page)).length, 0);
    assert.equal(await page.textContent('#technician'), 'Your technician');
    assert.equal(await page.textContent('#avatar'), '?');
  });

  await check('the technician typing row comes and goes, and stays last', async () => {
    await page.evaluate((v) => window.vorRender(v), technician([them(1, 'Hi')]));
    await page.evaluate(() => window.vorTyping(true));
    assert.equal(await page.textContent('#typingStatus'), 'Dev Technician is typing');
    await page.evaluate((v) => window.vorRender(v), technician([them(1, 'Hi'), them(2, 'There')]));
    assert.equal(await page.$eval('#log', (l) => l.lastElementChild.classList.contains('typing')), true);
    assert.equal(await page.$eval('#log .typing', (r) => r.getAttribute('aria-hidden')), 'true');
    assert.equal(await page.$$eval('#log .typing .bubble span', (d) => d.length), 3);
    await page.evaluate(() => window.vorTyping(false));
    assert.equal(await page.$$eval('#log .typing', (r) => r.length), 0);
    assert.equal(await page.textContent('#typingStatus'), '');
  });

  await check('sending: Enter posts once, the text stays until acknowledged, a refusal shows the notice', async () => {
    await page.posted();
    await page.fill('#message', '  Printer is on the second floor  ');
    await page.posted();
    await page.press('#message', 'Enter');
    let posted = await page.posted();
    assert.deepEqual(posted.filter((m) => m.t === 'send'), [{ t: 'send', id: 1, text: 'Printer is on the second floor' }]);
    assert.equal(await page.isDisabled('#sendButton'), true);
    await page.press('#message', 'Enter');  // still being sent: nothing
    await page.click('#sendButton', { force: true });
    assert.deepEqual((await page.posted()).filter((m) => m.t === 'send'), []);
    assert.equal(await page.inputValue('#message'), '  Printer is on the second floor  ');
    await page.evaluate(() => window.vorSent(2, true));  // not the one being sent
    assert.equal(await page.isDisabled('#sendButton'), true);
    await page.evaluate(() => window.vorSent(1, false));
    assert.equal(await page.isDisabled('#sendButton'), false);
    assert.equal(await page.textContent('#notice'), 'That message could not be sent. The session may have ended.');
    assert.equal(await page.isVisible('#notice'), true);
    assert.equal(await page.inputValue('#message'), '  Printer is on the second floor  ');
  });
  await page.screenshot({ path: path.join(shots, 'light-refused.png') });

  await check('the next send succeeds: the box empties, the notice goes, the button puts the focus back', async () => {
    await page.click('#sendButton');
    const posted = (await page.posted()).filter((m) => m.t === 'send');
    assert.deepEqual(posted, [{ t: 'send', id: 2, text: 'Printer is on the second floor' }]);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'message');
    await page.evaluate(() => window.vorSent(2, true));
    assert.equal(await page.inputValue('#message'), '');
    assert.equal(await page.isVisible('#notice'), false);
    assert.equal(await page.isDisabled('#sendButton'), false);
    // Empty or blank text sends nothing; Shift+Enter makes a new line.
    await page.fill('#message', '   ');
    await page.press('#message', 'Enter');
    await page.fill('#message', 'a');
    await page.press('#message', 'Shift+Enter');
    assert.equal(await page.inputValue('#message'), 'a\n');
    assert.deepEqual((await page.posted()).filter((m) => m.t === 'send'), []);
  });

  await check('acknowledgements in another order than the sends settle only the message being sent', async () => {
    await page.fill('#message', 'first');
    await page.press('#message', 'Enter');
    await page.evaluate(() => { window.vorSent(4, true); window.vorSent(2, true); });
    assert.equal(await page.isDisabled('#sendButton'), true);
    await page.evaluate(() => window.vorSent(3, true));
    assert.equal(await page.inputValue('#message'), '');
  });

  await check('the counter shows near the limit, turns red when full, and the box grows to 132 px', async () => {
    await page.posted();
    await page.fill('#message', 'x'.repeat(1800));
    assert.equal(await page.isVisible('#count'), false);
    await page.fill('#message', 'x'.repeat(1850));
    assert.equal(await page.textContent('#count'), '1,850 of 2,000 characters');
    assert.equal(await page.$eval('#count', (c) => c.classList.contains('full')), false);
    await page.fill('#message', 'x'.repeat(2000));
    assert.equal(await page.$eval('#count', (c) => c.classList.contains('full')), true);
    assert.equal(await page.$eval('#count', (c) => getComputedStyle(c).fontWeight), '600');
    assert.equal(await page.$eval('#message', (b) => b.getBoundingClientRect().height), 132);
    await page.evaluate((v) => window.vorRender(v), technician([], { maxText: 0 }));
    assert.equal(await page.getAttribute('#message', 'maxlength'), '2000');
    await page.posted();
    await page.evaluate((v) => window.vorRender(v), technician([], { maxText: 3000 }));
    assert.deepEqual(await page.posted(), []);
    assert.equal(await page.isVisible('#count'), false);  // 2,000 is far from 3,000
    await page.fill('#message', 'x'.repeat(2900));
    assert.equal(await page.textContent('#count'), '2,900 of 3,000 characters');
    await page.fill('#message', 'short');
    assert.equal(await page.isVisible('#count'), false);
    assert.equal(await page.$eval('#message', (b) => b.getBoundingClientRect().height), 34);
  });

  await check('Escape posts hide; errors in the bridge and uncaught errors post at most 200 characters', async () => {
    await page.posted();
    await page.press('#message', 'Escape');
    assert.deepEqual(await page.posted(), [{ t: 'hide' }]);
    await page.evaluate(() => window.vorRender({ get technician() { throw new Error('boom'); } }));
    assert.deepEqual(await page.posted(), [{ t: 'error', text: 'boom' }]);
    await page.evaluate(() => setTimeout(() => { throw new Error('y'.repeat(300)); }));
    await page.waitForFunction(() => window.__posted.length > 0);
    const [err] = await page.posted();
    assert.equal(err.t, 'error');
    assert.equal(err.text.length, 200);
    assert.equal(await page.evaluate(() => window.open('https://example.invalid/')), null);
  });

  await check('the policy is enforced: an injected inline script and style do not apply', async () => {
    const applied = await page.evaluate(async () => {
      const s = document.createElement('script');
      s.textContent = 'window.__injected = true;';
      document.body.appendChild(s);
      const st = document.createElement('style');
      st.textContent = 'body { background: rgb(255, 0, 0) !important; }';
      document.head.appendChild(st);
      const img = document.createElement('img');
      const loaded = new Promise((r) => { img.onload = () => r('loaded'); img.onerror = () => r('refused'); });
      img.src = 'data:image/gif;base64,R0lGODlhAQABAAAAACw=';
      document.body.appendChild(img);
      return { script: window.__injected === true, background: getComputedStyle(document.body).backgroundColor,
        img: await loaded };
    });
    assert.equal(applied.script, false);
    assert.equal(applied.background, 'rgb(244, 246, 249)');
    assert.equal(applied.img, 'refused');
    assert.ok(page.violations.some((v) => v.includes('Content Security Policy')), page.violations.join('\n'));
    // The page's own script and stylesheet did run and apply.
    assert.equal(await page.evaluate(() => typeof window.vorRender), 'function');
    assert.equal(await page.$eval('.avatar', (a) => getComputedStyle(a).borderRadius), '50%');
  });
  await page.close();

  page = await openPage(context, { clock: true });
  await check('typing is announced at most every 2 s and taken back after 4 s idle or an emptied box', async () => {
    await page.posted();
    const typingPosts = async () => (await page.posted()).filter((m) => m.t === 'typing').map((m) => m.on);
    for (let i = 0; i < 5; i++) {  // a key every second, 0 to 4 s
      await page.type('#message', 'a');
      if (i < 4) await page.clock.runFor(1000);
    }
    assert.deepEqual(await typingPosts(), [true, true, true]);  // at 0, 2 and 4 s
    await page.clock.runFor(3999);
    assert.deepEqual(await typingPosts(), []);
    await page.clock.runFor(1);
    assert.deepEqual(await typingPosts(), [false]);
    await page.clock.runFor(10000);
    assert.deepEqual(await typingPosts(), []);
    await page.type('#message', 'b');
    assert.deepEqual(await typingPosts(), [true]);
    await page.fill('#message', '');
    assert.deepEqual(await typingPosts(), [false]);
    await page.type('#message', 'c');
    await page.press('#message', 'Enter');
    const after = await page.posted();
    assert.deepEqual(after.map((m) => m.t), ['typing', 'send', 'typing']);
    assert.equal(after[2].on, false);
  });
  await page.close();

  // Both schemes with a full conversation, the typing row, the badge and the counter.
  for (const scheme of ['light', 'dark']) {
    page = await openPage(context);
    await page.emulateMedia({ colorScheme: scheme });
    await check(`${scheme}: the frame and the bubbles take the scheme's colours`, async () => {
      await page.evaluate((v) => window.vorRender(v), technician([
        sys(1, 'Dev Technician joined the session', '09:58'),
        them(2, 'Hello! I can see your screen now. Which program is giving you trouble?', '09:59'),
        you(3, 'Outlook keeps asking for my password, even after I type it in again and again.', '10:00'),
        you(4, 'It started this morning.', '10:00'),
        them(5, 'Thanks, let me have a look at the account settings.', '10:01'),
        them(6, 'Averyveryveryveryveryveryveryveryverylongwordwithoutanyspacesatallthatmustwrap', '10:01'),
      ], { recording: true, company: 'Quenvo Support with a rather long company name that must be cut' }));
      await page.evaluate(() => window.vorTyping(true));
      await page.fill('#message', 'I will wait here. '.repeat(110).slice(0, 1890));
      const want = scheme === 'dark' ? ['rgb(15, 22, 34)', 'rgb(47, 111, 228)'] : ['rgb(244, 246, 249)',
        'rgb(37, 99, 235)'];
      assert.equal(await page.$eval('body', (b) => getComputedStyle(b).backgroundColor), want[0]);
      assert.equal(await page.$eval('.row.you .bubble', (b) => getComputedStyle(b).backgroundColor), want[1]);
      assert.equal(await page.evaluate(() => document.fonts.check('600 15px Inter')), true);
      // Nothing sticks out sideways: every row fits the conversation's width.
      const overflow = await page.$eval('#log', (l) => l.scrollWidth - l.clientWidth);
      assert.equal(overflow, 0);
    });
    await page.evaluate(() => { document.getElementById('log').scrollTop = 1e6; });
    await page.screenshot({ path: path.join(shots, `${scheme}-full.png`) });
    await page.close();
  }
}

main().then(() => {
  console.log(results.join('\n'));
  const failed = results.filter((r) => r.startsWith('FAIL')).length;
  console.log(`${results.length - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}, (e) => {
  console.log(results.join('\n'));
  console.error(`page test: ${e.stack || e.message}`);
  process.exit(1);
});
