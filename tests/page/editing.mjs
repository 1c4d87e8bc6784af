// Helpers of the editing and saving tests: private copies of the fixtures (the tests write to
// them), a recorder of the page's toasts, and the reference tools that read the saved files.
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fixtures } from './harness.mjs';

// A folder of copies of the named fixtures; removed at exit.
export function copies(...names) {
  const dir = mkdtempSync(path.join(tmpdir(), 'ovpdf-page-edit-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  const out = { dir };
  for (const n of names) {
    out[n] = path.join(dir, n);
    copyFileSync(path.join(fixtures(), n), out[n]);
  }
  return out;
}

// Every text the page shows as a toast from now on, in order, in window.__toasts.
export async function recordToasts(s) {
  await s.eval(() => {
    window.__toasts = [];
    const shown = showToast;
    showToast = function (text) { window.__toasts.push(text); return shown(text); };
  });
}
export const toasts = (s) => s.eval(() => window.__toasts.slice());

export function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
  return { status: r.status, out: r.stdout || '', err: r.stderr || '' };
}

// The markup annotations of a saved file as `mutool show` lists them: subtype, rectangle and
// contents (a UTF-16 hex string decoded).
export function annotationsOf(file, password = '') {
  const r = run('mutool', ['show', ...(password ? ['-p', password] : []), file, 'grep']);
  if (r.status !== 0) throw new Error(`mutool show: ${r.err}`);
  const out = [];
  for (const line of r.out.split('\n')) {
    const sub = /\/Subtype\s*\/(Highlight|Underline|StrikeOut|Text|Square)\b/.exec(line);
    if (!sub || !/\/Type\s*\/Annot\b/.test(line)) continue;
    const rect = /\/Rect\s*\[([^\]]*)\]/.exec(line);
    const hex = /\/Contents\s*<([0-9A-Fa-f\s]*)>/.exec(line), lit = /\/Contents\s*\(((?:\\.|[^\\)])*)\)/.exec(line);
    let contents = '';
    if (hex) {
      const bytes = Buffer.from(hex[1].replace(/\s/g, ''), 'hex');
      contents = bytes[0] === 0xfe && bytes[1] === 0xff ? bytes.subarray(2).swap16().toString('utf16le') : bytes.toString('latin1');
    } else if (lit) contents = lit[1].replace(/\\(.)/g, '$1');
    out.push({ subtype: sub[1], rect: rect ? rect[1].trim().split(/\s+/).map(Number) : null, contents });
  }
  return out;
}
