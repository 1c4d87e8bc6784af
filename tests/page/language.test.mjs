// The interface language against the real host: the native side's messages reach an English page in
// English, and a switch of language re-translates every text the page shows, without a restart.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { Session, missing, closeBrowser, fixtures } from './harness.mjs';

const skip = missing() || false;
after(closeBrowser);

const toast = (s) => s.eval(() => document.getElementById('toastBox').textContent);

test('in English the native messages arrive in English, filled-in values kept', { skip }, async () => {
  const dir = fixtures();
  const s = await Session.start({ lang: 'en' });
  try {
    await s.ready;
    const gone = path.join(dir, 'gone', 'missing.pdf');
    const junk = path.join(s.home, 'junk.pdf');
    writeFileSync(junk, 'no header here at all, just words');
    // [the answer of the next file dialog, what the page does, the toast it shows]
    const cases = [
      [null, `openPath(${JSON.stringify(gone)}, '')`, `File not found: ${gone}`],
      [null, `openPath(${JSON.stringify(junk)}, '')`, 'Invalid or badly damaged PDF document'],
      [`answer ${path.join(s.home, 'merged.pdf')}`,
        `invoke('pdf.toolboxMerge', { input_paths: ${JSON.stringify(junk)} }).then((r) => showToast(r.error))`,
        'Could not load the file (junk.pdf): Invalid or badly damaged PDF document'],
      [null, `showToast(null || '操作失败')`, 'The operation failed'],
    ];
    for (const [answer, script, want] of cases) {
      if (answer) s.control(answer);
      await s.eval(script);
      await s.settle();
      assert.equal(await toast(s), want, script);
    }
    // A cut document's notice: parts joined by "；", the read-only sentence after them.
    const notice = await s.eval(() => T('文档共 9000 页，超出 5000 页的上限，只打开了前 5000 页；部分链接超出上限，未能全部载入' +
      '。为免丢失其余内容，此文档只能阅读，不能保存或改写'));
    assert.equal(notice, 'The document has 9000 pages, more than the limit of 5000; only the first 5000 pages were opened; ' +
      'Not all links were loaded: there are more than allowed. So that nothing else is lost, this document is read-only: ' +
      'it cannot be saved or rewritten');
    // A text with no entry and no filled-in form stays as it is; values are never taken for keys.
    assert.deepEqual(await s.eval(() => [T('没有这个词条'), T('关于 {0}', '目录')]), ['没有这个词条', 'About 目录']);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

// The English texts of the interface outside user content, with every dialog shown.
function englishLeft(english) {
  document.querySelectorAll('.modal-mask, .pop').forEach((m) => m.classList.add('open'));
  const words = new Set(english);
  const out = [];
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n; (n = walk.nextNode());) {
    if (n.parentElement.closest('[data-noi18n],script,style')) continue;
    if (words.has(n.nodeValue.trim())) out.push(n.nodeValue.trim());
  }
  document.querySelectorAll('*').forEach((el) => {
    if (el.closest('[data-noi18n]')) return;
    for (const a of ['placeholder', 'title', 'aria-label', 'data-tip']) {
      const v = el.getAttribute(a);
      if (v && words.has(v.trim())) out.push(`${a}=${v}`);
    }
  });
  document.querySelectorAll('.modal-mask, .pop').forEach((m) => m.classList.remove('open'));
  return out;
}

test('switching from English to Chinese re-translates buttons, tool tips and dialogs at once', { skip }, async () => {
  const s = await Session.start({ lang: 'en' });
  try {
    await s.ready;
    // Texts the script sets: the tool box's Run button after a run, the settings' own buttons, and
    // the tool tips of the buttons hovered so far.
    await s.eval(() => { openToolbox('split'); setRunButton(true); setRunButton(false); closeToolbox(); });
    await s.page.hover('#btnOpen');
    assert.equal(await s.eval(() => document.getElementById('uiTooltip').textContent), 'Open Document');
    await s.eval(() => openSettings());
    assert.deepEqual(await s.eval(() => [cfgCancelBtn.textContent, cfgSaveBtn.textContent, tbRunBtn.textContent]),
      ['Cancel', 'Save', 'Run']);
    const english = await s.eval(() => Object.values(OV.I18N.dict));

    await s.page.selectOption('#cfgLanguage', 'zh');
    await s.page.click('#cfgSaveBtn');
    await s.settle();
    assert.equal(await s.eval(() => document.documentElement.lang), 'zh-Hans');
    await s.eval(() => { openToolbox('split'); openSettings(); });
    assert.deepEqual(await s.eval(() => [cfgCancelBtn.textContent, cfgSaveBtn.textContent, tbRunBtn.textContent]),
      ['取消', '保存', '执行']);
    await s.page.mouse.move(600, 500);
    await s.eval(() => { closeToolbox(); closeSettings(); });
    await s.page.hover('#btnOpen');
    assert.equal(await s.eval(() => document.getElementById('uiTooltip').textContent), '打开文档');
    assert.deepEqual(await s.eval(englishLeft, english), []);

    // And back to English, again without a restart.
    await s.eval(() => openSettings());
    await s.page.selectOption('#cfgLanguage', 'en');
    await s.page.click('#cfgSaveBtn');
    await s.settle();
    await s.eval(() => openSettings());
    assert.deepEqual(await s.eval(() => [cfgCancelBtn.textContent, cfgSaveBtn.textContent, tbRunBtn.textContent]),
      ['Cancel', 'Save', 'Run']);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});
