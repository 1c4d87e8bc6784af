// Drives the reader's page in Debian chromium against the real native side, ovpdf-bridge-host.
// The page's bridge messages go to the host's standard input (each followed by "wait", so the
// host pumps until it is answered); the scripts the host runs in the page come back on its
// standard output and are evaluated in the page. Every "pdf.renderPage" is counted here, at the
// transport.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const HOST = process.env.OVPDF_BRIDGE_HOST || '';
export const CHROMIUM = process.env.OVPDF_CHROMIUM || '/usr/bin/chromium';
export const ORIGIN = 'https://ovpdf.page.test';
export const SHARED = process.env.OVPDF_SHARED_DIR || path.resolve(here, '../../../shared');

// Why the page tests cannot run here, or '' when they can.
export function missing() {
  if (!HOST || !existsSync(HOST)) return 'the bridge host is not built (OVPDF_BRIDGE_HOST)';
  if (!existsSync(CHROMIUM)) return `${CHROMIUM} is missing (Debian package chromium)`;
  if (!existsSync(path.join(here, 'node_modules', 'playwright-core'))) return 'tests/page/node_modules is missing (npm ci)';
  return '';
}

let browser = null;
export async function launch() {
  if (browser) return browser;
  const { chromium } = await import('playwright-core');
  const args = ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--no-first-run'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  return browser;
}
export async function closeBrowser() {
  if (browser) await browser.close();
  browser = null;
}

function hostText(flag) {
  const run = spawnSync(HOST, [flag], { maxBuffer: 64 << 20, env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' } });
  if (run.status !== 0) throw new Error(`${HOST} ${flag}: ${run.stderr}`);
  return run.stdout.toString('utf8').replace(/\n$/, '');
}
let pageHtml = null, bootstrap = null;

// A private data folder for the host; reused across sessions to test what a restart keeps.
export function makeHome() {
  const dir = mkdtempSync(path.join(tmpdir(), 'ovpdf-page-'));
  for (const d of ['data', 'config', 'cache']) mkdirSync(path.join(dir, d));
  return dir;
}
export function removeHome(dir) { rmSync(dir, { recursive: true, force: true }); }

// One page and one host. opts: home (data folder), lang ("en" sets the language before start),
// viewport {width,height}, deviceScale (the screen's device pixels per CSS pixel, 1 unless given),
// bridge (false: no bridge object at all), init (a script run after the bridge's bootstrap, before
// the page), preopen (files the host opens before the page starts).
export class Session {
  static async start(opts = {}) {
    const s = new Session();
    await s._start(opts);
    return s;
  }

  async _start(opts) {
    pageHtml = pageHtml ?? hostText('--print-page');
    bootstrap = bootstrap ?? hostText('--print-bootstrap');
    this.home = opts.home || makeHome();
    this.ownHome = !opts.home;
    this.sent = [];          // every bridge request the page posted, parsed
    this.hostCalls = [];     // {"host":...} lines
    this.errors = [];        // page errors
    this.traffic = new Map(); // request id -> {m, a, sent, answered (ms, node's clock), bytes of the answer}
    this.withBridge = opts.bridge !== false;
    if (this.withBridge) {
      const env = { ...process.env, HOME: this.home, XDG_DATA_HOME: path.join(this.home, 'data'),
        XDG_CONFIG_HOME: path.join(this.home, 'config'), XDG_CACHE_HOME: path.join(this.home, 'cache'),
        ASAN_OPTIONS: 'detect_leaks=0:abort_on_error=0', LANG: 'C.UTF-8' };
      this.host = spawn(HOST, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
      this.hostErr = '';
      this.host.stderr.on('data', (d) => { this.hostErr += d; });
      this.hostExit = new Promise((ok) => this.host.on('exit', ok));
      readline.createInterface({ input: this.host.stdout }).on('line', (line) => this._fromHost(line));
    }
    const b = await launch();
    this.context = await b.newContext({ viewport: opts.viewport || { width: 1200, height: 800 },
      deviceScaleFactor: opts.deviceScale || 1 });
    this.page = await this.context.newPage();
    this.page.on('pageerror', (e) => this.errors.push(String(e)));
    await this.page.route(`${ORIGIN}/**`, (route) =>
      route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: pageHtml }));
    if (this.withBridge) {
      await this.page.exposeFunction('__ovTestPost', (text) => this._post(text));
      await this.page.addInitScript(() => {
        window.webkit = { messageHandlers: { velmor: { postMessage: (t) => { window.__ovTestPost(String(t)); } } } };
      });
      await this.page.addInitScript(bootstrap);
    }
    if (opts.init) await this.page.addInitScript(opts.init);
    this.ready = new Promise((ok) => { this._readyResolve = ok; });
    this.pending = 0;
    if (this.withBridge) {
      // The language is set before the page loads, as a previous run would have left it.
      await this._hostOnly({ t: 'req', id: 999999, m: 'app.setLang', a: { lang: opts.lang || 'zh' } });
      // Documents the native side holds open before the page starts (as the program's own
      // command line would).
      for (const [i, file] of (opts.preopen || []).entries()) {
        await this._hostOnly({ t: 'req', id: 999000 + i, m: 'pdf.openDocument', a: { file_path: file, password: '' } });
      }
    }
    await this.page.goto(`${ORIGIN}/index.html`);
  }

  // Sends a request of the test's own and waits for the host's next script line; false when none
  // came within timeoutMs (then a late line is dropped as well).
  _hostOnly(msg, timeoutMs = 60000) {
    const done = new Promise((ok) => {
      let timer = null;
      const settle = (answered) => {
        clearTimeout(timer);
        if (this._quietUntil === settle) this._quietUntil = null;
        ok(answered);
      };
      timer = setTimeout(() => { this._quietUntil = () => {}; settle(false); }, timeoutMs);
      this._quietUntil = settle;
    });
    this.control(JSON.stringify(msg));
    this.control('wait');
    return done;
  }

  _post(text) {
    let msg = null;
    try { msg = JSON.parse(text); } catch (e) { /* the host answers a broken message itself */ }
    if (msg) this.sent.push(msg);
    if (msg && Number.isInteger(msg.id)) this.traffic.set(msg.id, { m: msg.m, a: msg.a, sent: performance.now() });
    if (msg && msg.m === 'win.ready') this._readyResolve();
    this.pending++;
    this.control(text);
    this.control('wait');
  }

  async _fromHost(line) {
    let entry;
    try { entry = JSON.parse(line); } catch (e) { return; }
    if (entry.host) { this.hostCalls.push(entry); return; }
    if (typeof entry.script !== 'string' || !this.page) return;
    if (this._quietUntil) {
      const done = this._quietUntil;
      this._quietUntil = null;
      done(true);
      return;
    }
    const reply = /^window\.__velmorRecv\(JSON\.parse\("\{\\"t\\":\\"(res|err)\\",\\"id\\":(\d+)/.exec(entry.script);
    const record = reply && this.traffic.get(Number(reply[2]));
    if (record) { record.answered = performance.now(); record.bytes = entry.script.length; }
    try { await this.page.evaluate(entry.script); } catch (e) { /* the page may be closing */ }
    // A late answer to one of the test's own requests is no page request.
    if (reply && this.pending > 0) this.pending--;
  }

  // A control line for the host (answer PATH, cancel, open PATH, or a raw message).
  control(line) {
    if (this.host && this.host.stdin.writable) this.host.stdin.write(line + '\n');
  }

  calls(method) { return this.sent.filter((m) => m.m === method); }

  // Resolves when every request posted so far has been answered in the page.
  async settle() {
    for (let i = 0; i < 2400; i++) {
      if (this.pending === 0) {
        // Replies can start further calls a few turns later; look again after two frames.
        await this.page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
        await this.page.evaluate(() => new Promise((ok) => setTimeout(ok, 0)));
        if (this.pending === 0) return;
      }
      await new Promise((ok) => setTimeout(ok, 25));
    }
    throw new Error(`bridge calls still pending: ${this.pending}`);
  }

  async eval(fn, arg) { return this.page.evaluate(fn, arg); }

  async stop() {
    if (this.context) await this.context.close();
    this.page = null;
    if (this.host) {
      this.control('quit');
      this.host.stdin.end();
      await this.hostExit;
    }
    if (this.ownHome) removeHome(this.home);
  }
}

// The fixtures: made once per run by make_fixtures.py into a temporary folder.
let fixtureDir = null;
export function fixtures() {
  if (fixtureDir) return fixtureDir;
  fixtureDir = mkdtempSync(path.join(tmpdir(), 'ovpdf-page-fixtures-'));
  const run = spawnSync('/usr/bin/python3', [path.join(here, 'make_fixtures.py'), fixtureDir]);
  if (run.status !== 0) throw new Error('make_fixtures.py: ' + run.stderr);
  process.on('exit', () => rmSync(fixtureDir, { recursive: true, force: true }));
  return fixtureDir;
}

// An init script (Session.start's init) that answers chosen bridge calls in the page itself: a
// request whose method is a key of window.__ovAnswers still goes to the host (and is counted
// here), but the page gets that value as the reply at once; the host's later answer is dropped
// by the bridge client, as any reply without a pending call is.
export function answerInPage() {
  const handler = window.webkit.messageHandlers.velmor;
  const post = handler.postMessage;
  handler.postMessage = (text) => {
    post(text);
    let msg = null;
    try { msg = JSON.parse(text); } catch (e) { return; }
    const answers = window.__ovAnswers || {};
    if (msg && Object.prototype.hasOwnProperty.call(answers, msg.m)) {
      window.__velmorRecv({ t: 'res', id: msg.id, r: answers[msg.m] });
    }
  };
}

// Texts of the interface (text nodes and the translated attributes) that still hold Chinese,
// with every dialog, menu and bar shown; run in the page.
export function chineseLeft() {
  document.querySelectorAll('.modal-mask, .pop').forEach((m) => m.classList.add('open'));
  document.getElementById('annotBar').classList.add('open');
  document.getElementById('sidebar').classList.add('open');
  OV.applyI18n();
  const cjk = /[\u3000-\u30ff\u3400-\u9fff\uff00-\uffef]/;
  const out = [];
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n; (n = walk.nextNode());) {
    if (n.parentElement.closest('[data-noi18n],script,style')) continue;
    if (cjk.test(n.nodeValue.replace(/[＋－]/g, ''))) out.push(n.nodeValue.trim());
  }
  document.querySelectorAll('*').forEach((el) => {
    if (el.closest('[data-noi18n]')) return;
    for (const a of ['placeholder', 'title', 'aria-label', 'data-tip']) {
      const v = el.getAttribute(a);
      if (v && cjk.test(v)) out.push(`${a}=${v}`);
    }
  });
  document.querySelectorAll('.modal-mask, .pop').forEach((m) => m.classList.remove('open'));
  return out;
}

// The host's native file dialogs asked for so far ({kind, title, default_name}).
export function dialogs(session) { return session.hostCalls.filter((c) => c.host === 'dialog'); }
