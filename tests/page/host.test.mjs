// The bridge host itself, without a browser: what the page tests rely on from its line protocol.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import readline from 'node:readline';
import { HOST, makeHome, removeHome } from './harness.mjs';

const skip = !HOST || !existsSync(HOST) ? 'the bridge host is not built (OVPDF_BRIDGE_HOST)' : false;

// Runs the host on the given input lines (written at once, before it can have started) and
// collects its output lines until it exits or `seconds` pass.
function runHost(lines, seconds) {
  const home = makeHome();
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: `${home}/data`, XDG_CONFIG_HOME: `${home}/config`,
    XDG_CACHE_HOME: `${home}/cache`, ASAN_OPTIONS: 'detect_leaks=0:abort_on_error=0', LANG: 'C.UTF-8' };
  const host = spawn(HOST, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const out = [];
  readline.createInterface({ input: host.stdout }).on('line', (l) => out.push(l));
  host.stdin.write(lines.map((l) => l + '\n').join(''));
  return new Promise((ok) => {
    const timer = setTimeout(() => host.kill('SIGKILL'), seconds * 1000);
    host.on('close', (code) => { clearTimeout(timer); removeHome(home); ok({ code, out }); });
  });
}

// The delivery script of the answer to request id (its message is escaped inside a string).
function answerOf(out, id) {
  const scripts = out.map((l) => { try { return JSON.parse(l).script || ''; } catch (e) { return ''; } });
  return scripts.find((s) => s.startsWith('window.__velmorRecv(') && s.includes(`\\"id\\":${id},`));
}

test('requests written before the host has started are all answered', { skip }, async () => {
  // An unknown method is answered at once by the dispatcher, a status call by its handler, and
  // an open of a missing file by the worker: three paths an answer can take.
  const { code, out } = await runHost([
    '{"t":"req","id":1,"m":"no.such.method","a":{}}',
    '{"t":"req","id":2,"m":"app.i18n","a":{}}',
    '{"t":"req","id":3,"m":"pdf.openDocument","a":{"file_path":"/nonexistent/x.pdf","password":""}}',
    'wait', 'quit'], 60);
  assert.equal(code, 0, 'the host ended by itself');
  const answers = [1, 2, 3].map((id) => answerOf(out, id));
  assert.ok(answers.every(Boolean), `every request answered:\n${out.join('\n')}`);
  assert.match(answers[0], /ENOMETHOD/);
});
