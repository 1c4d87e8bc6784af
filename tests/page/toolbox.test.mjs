// The tool box against the real host: the request each form sends, the run button, the password
// boxes, the path lists, and real operations checked with qpdf and pdfinfo.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Session, missing, closeBrowser, fixtures, chineseLeft } from './harness.mjs';

const skip = missing() || false;
after(closeBrowser);

const RUN_PRO = 'pdf.toolboxRunPro';

async function openWithDoc(file, page = 1) {
  const s = await Session.start({});
  await s.ready;
  await s.eval(async ([p, n]) => { await openPath(p, ''); goToPage(n); }, [file, page]);
  await s.settle();
  return s;
}

// Fills the form's boxes: text for text boxes and selects, true/false for check boxes.
async function fillForm(s, fields) {
  await s.eval((f) => {
    for (const [id, v] of Object.entries(f)) {
      const el = document.getElementById(id);
      if (!el) throw new Error(`no field ${id}`);
      if (el.type === 'checkbox') el.checked = v; else el.value = v;
      el.dispatchEvent(new Event('change'));
    }
  }, fields);
}

// Presses "执行"; returns the button's text and state right after the press.
const pressRun = (s) => s.eval(() => {
  const b = document.getElementById('tbRunBtn');
  b.click();
  return [b.textContent, b.disabled];
});

function tool(name) {
  const run = spawnSync(name[0], name.slice(1), { encoding: 'utf8' });
  return { status: run.status, out: `${run.stdout}${run.stderr}` };
}
const pdfPages = (file) => Number(/Pages:\s+(\d+)/.exec(tool(['pdfinfo', file]).out)?.[1]);

test('each tool sends its method and arguments, defaults included, and the run button shows the request', { skip }, async () => {
  const mixed = path.join(fixtures(), 'mixed.pdf');
  const s = await openWithDoc(mixed, 3);
  try {
    const src = { input_path: mixed };
    const cases = [
      // tool, fields typed, method, arguments sent
      ['merge', {}, 'pdf.toolboxMerge', { input_paths: mixed }],
      ['merge', { tbInputPaths: `${mixed}\n ${mixed} ` }, 'pdf.toolboxMerge', { input_paths: `${mixed}\n ${mixed} ` }],
      ['split', {}, 'pdf.toolboxSplit', { ...src, page_range: '1-2' }],
      ['watermark', {}, 'pdf.toolboxWatermark', { ...src, watermark_text: 'CONFIDENTIAL', font_size: 32, color: '#3B82F6' }],
      ['watermark', { tbWmSize: 'big', tbWmText: 'DRAFT' }, 'pdf.toolboxWatermark', { ...src, watermark_text: 'DRAFT', font_size: 32, color: '#3B82F6' }],
      ['watermark', { tbWmSize: '48' }, 'pdf.toolboxWatermark', { ...src, watermark_text: 'CONFIDENTIAL', font_size: 48, color: '#3B82F6' }],
      ['encrypt', { tbCurPwd: 'c', tbUserPwd: 'u', tbOwnerPwd: 'o', tbSavePwd: true }, 'pdf.toolboxEncrypt',
        { ...src, current_password: 'c', user_password: 'u', owner_password: 'o', save_password: true }],
      ['export', {}, 'pdf.toolboxExport', { ...src, export_format: 'png', page_no: 3 }],
      ['export', { tbExportFormat: 'md', tbExportPage: 'x' }, 'pdf.toolboxExport', { ...src, export_format: 'md', page_no: 0 }],
      ['repair', {}, 'pdf.toolboxRepair', src],
      ['md2pdf', {}, 'pdf.toolboxCreateFromMarkdown', { title: '文档', author: '', markdown_text: '# Heading\nContent' }],
      ['pdf_to_office', {}, RUN_PRO, { op: 'pdf_to_office', ...src, target_format: 'docx' }],
      ['pdf_to_office', { tbOfficeFormat: 'pptx' }, RUN_PRO, { op: 'pdf_to_office', ...src, target_format: 'pptx' }],
      ['compress', {}, RUN_PRO, { op: 'compress', ...src, quality_preset: 'balanced', target_max_kb: 0 }],
      ['compress', { tbPreset: 'extreme', tbTargetKb: 'small' }, RUN_PRO, { op: 'compress', ...src, quality_preset: 'extreme', target_max_kb: 0 }],
      ['compress', { tbTargetKb: '300' }, RUN_PRO, { op: 'compress', ...src, quality_preset: 'balanced', target_max_kb: 300 }],
      ['esign', {}, RUN_PRO, { op: 'esign', ...src, sign_mode: 'seal', seal_text: 'ORVANE OFFICIAL SEAL',
        signer_name: 'Authorized Signer', seal_image: '', page_range: 'all' }],
      ['redact', {}, RUN_PRO, { op: 'redact', ...src, preset_masks: 'idcard,phone', keywords: '', page_range: 'all' }],
      ['redact', { tbMask_phone: false, tbMask_email: true, tbMask_amount: true, tbKeywords: 'a|b' }, RUN_PRO,
        { op: 'redact', ...src, preset_masks: 'idcard,email,amount', keywords: 'a|b', page_range: 'all' }],
      ['batch', {}, RUN_PRO, { op: 'batch', input_paths: mixed, batch_action: 'bates', param1: 'CASE-', param2: '1' }],
      ['batch', { tbBatchAction: 'split_fixed' }, RUN_PRO, { op: 'batch', input_paths: mixed, batch_action: 'split_fixed', param1: '5', param2: '' }],
      ['invoice_nup', {}, RUN_PRO, { op: 'invoice_nup', input_paths: mixed, layout_mode: '2up', draw_cut_lines: true }],
      ['invoice_nup', { tbLayout: '4up', tbCutLines: false }, RUN_PRO, { op: 'invoice_nup', input_paths: mixed, layout_mode: '4up', draw_cut_lines: false }],
      ['organize', {}, RUN_PRO, { op: 'organize', ...src, page_order: '', remove_blank: true, unify_a4: true, crop_margin_pt: 0, bookmarks_spec: '' }],
      ['organize', { tbCropMargin: 'wide', tbPageOrder: '2,1', tbRemoveBlank: false, tbBookmarks: 'A|1|0' }, RUN_PRO,
        { op: 'organize', ...src, page_order: '2,1', remove_blank: false, unify_a4: true, crop_margin_pt: 0, bookmarks_spec: 'A|1|0' }],
      ['organize', { tbCropMargin: '36' }, RUN_PRO, { op: 'organize', ...src, page_order: '', remove_blank: true, unify_a4: true, crop_margin_pt: 36, bookmarks_spec: '' }],
      ['ocr', {}, RUN_PRO, { op: 'ocr', ...src, lang_hint: 'zh-Hans-CN', page_range: 'all' }],
      // The box counts images from 1, the operation from 0.
      ['edit_content', {}, RUN_PRO, { op: 'edit_content', ...src, page_no: 0, find_text: '', replace_text: '', replace_image_index: 0, new_image_path: '' }],
      ['edit_content', { tbImageIndex: '3', tbEditPage: '2', tbFindText: 'Page', tbReplaceText: 'Seite' }, RUN_PRO,
        { op: 'edit_content', ...src, page_no: 2, find_text: 'Page', replace_text: 'Seite', replace_image_index: 2, new_image_path: '' }],
      ['edit_content', { tbImageIndex: 'first', tbEditPage: 'all' }, RUN_PRO,
        { op: 'edit_content', ...src, page_no: 0, find_text: '', replace_text: '', replace_image_index: 0, new_image_path: '' }],
    ];
    await s.page.click('#btnToolbox');
    for (const [name, fields, method, args] of cases) {
      await s.page.click(`#tbNavList [data-tool="${name}"]`);
      await fillForm(s, fields);
      const before = s.sent.length;
      // Nothing answers the output dialog, so it is cancelled and the form stays as it is.
      assert.deepEqual(await pressRun(s), ['⏳ 执行中...', true], name);
      await s.settle();
      const sent = s.sent.slice(before).filter((m) => m.m.startsWith('pdf.toolbox'));
      assert.deepEqual(sent.map((m) => [m.m, m.a]), [[method, args]], `${name} ${JSON.stringify(fields)}`);
      const after = await s.eval(() => [document.getElementById('tbRunBtn').textContent, document.getElementById('tbRunBtn').disabled,
        document.getElementById('toolboxResult').textContent, document.getElementById('toolboxModal').classList.contains('open')]);
      assert.deepEqual(after, ['执行', false, '', true], `${name}: a cancelled dialog changes nothing`);
    }
    // "diff" runs without a dialog; the signature check sends the esign source.
    await s.page.click('#tbNavList [data-tool="diff"]');
    assert.equal(await s.eval(() => getComputedStyle(document.getElementById('tbVerifySigBtn')).display), 'none');
    await fillForm(s, { tbPathB: mixed });
    await pressRun(s);
    await s.settle();
    assert.deepEqual(s.calls(RUN_PRO).at(-1).a, { op: 'diff', path_a: mixed, path_b: mixed });
    assert.match(await s.eval(() => document.getElementById('toolboxResult').textContent), /✓ 两份文档内容与视觉完全一致/);
    await s.page.click('#tbNavList [data-tool="esign"]');
    await fillForm(s, { tbInputPath: '' });
    await s.page.click('#tbVerifySigBtn');
    assert.equal(await s.eval(() => document.getElementById('toastBox').textContent), '请先打开文档');
    await fillForm(s, { tbInputPath: mixed });
    await s.page.click('#tbVerifySigBtn');
    await s.settle();
    assert.deepEqual(s.calls(RUN_PRO).at(-1).a, { op: 'verify_sig', input_path: mixed });
    assert.match(await s.eval(() => document.getElementById('toolboxResult').textContent), /未检测到数字证书签名记录/);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('the tool list: ten advanced tools, then seven basic ones, the selected one highlighted; the opening tool', { skip }, async () => {
  const s = await Session.start({ lang: 'en' });
  try {
    await s.ready;
    const nav = () => s.eval(() => [...document.querySelectorAll('#tbNavList > *')].map((e) =>
      (e.classList.contains('on') ? '*' : '') + e.textContent));
    await s.eval(() => openToolbox());
    const list = await nav();
    assert.deepEqual(list.slice(0, 3), ['Advanced Tools · 10', 'PDF to Office', 'Smart Compress']);
    assert.deepEqual(list.slice(11, 14), ['Basic Tools · 7', '*Merge PDFs', 'Split / Extract']);
    assert.equal(list.length, 19);
    assert.match(await s.eval(() => document.getElementById('toolboxDesc').textContent), /Combine multiple files/);
    // Without a tool it opens on the last one; an unknown one falls back the same way.
    await s.page.click('#tbNavList [data-tool="ocr"]');
    await s.eval(() => { closeToolbox(); openToolbox('nonsense'); });
    assert.ok((await nav()).includes('*Offline OCR'));
    await s.eval(() => { closeToolbox(); G.toolboxTab = ''; openToolbox(); });
    assert.ok((await nav()).includes('*PDF to Office'));
    await s.eval(() => closeToolbox());
    await s.page.click('#btnMainMenu');
    await s.page.click('#mainMenuPop [data-act="toolbox"]');
    assert.ok((await nav()).includes('*Merge PDFs'));
    assert.equal(await s.eval(() => document.getElementById('toolboxModal').classList.contains('open')), true);
    // Every form, every batch action and a result box are in English.
    const forms = [...(await s.eval(() => TOOLBOX_TOOLS.map((t) => t.id))), ...['watermark', 'compress', 'encrypt', 'unlock',
      'split_bookmarks', 'split_fixed', 'to_png'].map((a) => `batch:${a}`)];
    for (const form of forms) {
      const left = await s.eval(([f, check]) => {
        const [id, action] = f.split(':');
        selectToolboxTool(id);
        if (action) { document.getElementById('tbBatchAction').value = action; renderBatchParams(); }
        if (id === 'ocr') renderToolboxResult('ocr', { ok: true, pages_processed: 1, lines_recognized: 2, ocr_engine: 'x', output_path: '/o.pdf' });
        return new Function(`return (${check})()`)();
      }, [form, chineseLeft.toString()]);
      assert.deepEqual(left, [], form);
    }
  } finally { await s.stop(); }
});

test('encrypt: password boxes are emptied by the request and by closing; a saved label is deleted with ✕', { skip }, async () => {
  const mixed = path.join(fixtures(), 'mixed.pdf');
  const s = await openWithDoc(mixed);
  try {
    await s.eval(() => invoke('pdf.addPassword', { label: 'book-entry', secret: 'kept' }).then(refreshState));
    await s.settle();
    await s.eval(() => openToolbox('encrypt'));
    const boxes = () => s.eval(() => ['tbCurPwd', 'tbUserPwd', 'tbOwnerPwd'].map((id) => document.getElementById(id).value));
    const typeAll = () => fillForm(s, { tbCurPwd: 'one', tbUserPwd: 'two', tbOwnerPwd: 'three' });
    await typeAll();
    const pressed = await s.eval(() => {
      document.getElementById('tbRunBtn').click();
      return ['tbCurPwd', 'tbUserPwd', 'tbOwnerPwd'].map((id) => document.getElementById(id).value);
    });
    assert.deepEqual(pressed, ['', '', ''], 'emptied as soon as the request is made');
    await s.settle();
    assert.equal(s.calls('pdf.toolboxEncrypt').at(-1).a.user_password, 'two');
    for (const close of [() => s.page.click('#toolboxModal [data-close]'), () => s.page.keyboard.press('Escape')]) {
      await typeAll();
      await close();
      await s.eval(() => new Promise((ok) => setTimeout(ok, 0)));
      assert.deepEqual(await boxes(), ['', '', ''], 'emptied when the tool box closes');
      await s.eval(() => openToolbox('encrypt'));
      assert.deepEqual(await boxes(), ['', '', '']);
    }
    const labels = () => s.eval(() => [...document.querySelectorAll('#tbPwdLabels .tb-pwd-label')].map((e) => e.textContent.replace('✕', '').trim()));
    assert.deepEqual(await labels(), ['book-entry']);
    const id = await s.eval(() => G.appState.passwords[0].id);
    await s.page.click('#tbPwdLabels .tb-pwd-del');
    await s.settle();
    assert.deepEqual(s.calls('pdf.deletePassword').map((m) => m.a), [{ id }]);
    assert.deepEqual(await labels(), []);
    assert.deepEqual(await s.eval(() => G.appState.passwords), []);
  } finally { await s.stop(); }
});

test('path lists: a multi-file pick appends its paths, "＋ 添加文件" one; batch parameters follow the action', { skip }, async () => {
  const s = await Session.start({});
  try {
    await s.ready;
    await s.eval(() => openToolbox('merge'));
    await fillForm(s, { tbInputPaths: '/docs/first.pdf\n' });
    s.control('answer /docs/a.pdf| /docs/b c.pdf |  |/docs/d.pdf');
    await s.page.click('#tbAddFilesBtn');
    await s.settle();
    s.control('answer /docs/e.pdf');
    await s.page.click('#tbAddFileBtn');
    await s.settle();
    s.control('cancel');
    await s.page.click('#tbAddFileBtn');
    await s.settle();
    assert.equal(await s.eval(() => document.getElementById('tbInputPaths').value),
      '/docs/first.pdf\n/docs/a.pdf\n/docs/b c.pdf\n/docs/d.pdf\n/docs/e.pdf');
    assert.deepEqual(s.sent.filter((m) => /^pdf\.pickToolbox/.test(m.m)).map((m) => m.m),
      ['pdf.pickToolboxFiles', 'pdf.pickToolboxFile', 'pdf.pickToolboxFile']);

    // A source row's "浏览" fills its box; the seal image asks for an image.
    await s.page.click('#tbNavList [data-tool="esign"]');
    s.control('answer /docs/seal.png');
    await s.page.click('#toolboxBody .tb-browse[data-target="tbSealImage"]');
    await s.settle();
    assert.equal(await s.eval(() => document.getElementById('tbSealImage').value), '/docs/seal.png');
    assert.equal(s.sent.at(-1).m, 'pdf.pickToolboxImage');

    await s.page.click('#tbNavList [data-tool="batch"]');
    const params = () => s.eval(() => [...document.querySelectorAll('#tbBatchParams .tb-row')].map((r) =>
      `${r.querySelector('label').textContent}=${r.querySelector('input').value}`));
    const expected = {
      bates: ['贝茨码前缀=CASE-', '起始序号=1'], watermark: ['水印文字=CONFIDENTIAL', '字号=32'],
      compress: ['档位 (high/balanced/extreme)=balanced', '目标上限 KB=0'], encrypt: ['打开密码=', '权限密码='],
      unlock: ['原文档密码=', '留空='], split_bookmarks: ['自动按目录拆分=', '留空='], split_fixed: ['每份包含页数=5', '留空='],
      to_png: ['导出宽度 (px)=1200', '留空='],
    };
    assert.deepEqual(await params(), expected.bates);
    for (const [action, want] of Object.entries(expected)) {
      await s.page.selectOption('#tbBatchAction', action);
      assert.deepEqual(await params(), want, action);
    }
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('real runs: a merge opens as a new tab, a PNG export only says so, a failure shows in red', { skip }, async () => {
  const dir = fixtures();
  const mixed = path.join(dir, 'mixed.pdf'), other = path.join(dir, 'other.pdf');
  const out = mkdtempSync(path.join(tmpdir(), 'ovpdf-toolbox-'));
  const s = await openWithDoc(mixed);
  try {
    const merged = path.join(out, 'merged.pdf');
    await s.eval(() => openToolbox('merge'));
    await fillForm(s, { tbInputPaths: `${mixed}\n${other}` });
    s.control(`answer ${merged}`);
    await pressRun(s);
    await s.settle();
    assert.equal(tool(['qpdf', '--check', merged]).status, 0, 'qpdf accepts the merged file');
    assert.equal(pdfPages(merged), 7);
    const state = await s.eval(() => ({ open: document.getElementById('toolboxModal').classList.contains('open'),
      tabs: docOrder.map((id) => G.docsById[id].file_path), active: G.docsById[G.activeTabId]?.file_path,
      pages: G.docsById[G.activeTabId]?.page_count }));
    assert.deepEqual(state, { open: false, tabs: [mixed, merged], active: merged, pages: 7 });
    const exported = await s.eval(() => G.appState.config.default_export_dir);
    assert.equal(s.hostCalls.filter((c) => c.host === 'dialog').at(-1).default_name, path.join(exported, 'Merged_Output.pdf'));

    const png = path.join(out, 'page.png');
    await s.eval(() => openToolbox('export'));
    await fillForm(s, { tbInputPath: mixed, tbExportPage: '2' });
    s.control(`answer ${png}`);
    await pressRun(s);
    await s.settle();
    assert.deepEqual([...readFileSync(png).subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 'a PNG file');
    assert.deepEqual(await s.eval(() => [document.getElementById('toolboxModal').classList.contains('open'), docOrder.length,
      document.getElementById('toastBox').textContent]), [false, 2, '已导出']);

    // A PDF merged with a text file is typeset again from the page model: the toast says what may
    // be lost.
    const notes = path.join(out, 'notes.txt'), withNotes = path.join(out, 'with-notes.pdf');
    writeFileSync(notes, 'A plain text file.\n');
    await s.eval(() => openToolbox('merge'));
    await fillForm(s, { tbInputPaths: `${mixed}\n${notes}` });
    s.control(`answer ${withNotes}`);
    await pressRun(s);
    await s.settle();
    assert.equal(pdfPages(withNotes), 6);
    assert.match(await s.eval(() => document.getElementById('toastBox').textContent),
      /^此 PDF 未能按原样保留，页面已按解析出的内容重新排版写出/);

    await s.eval(() => openToolbox('split'));
    // A missing input is refused before the output dialog.
    await fillForm(s, { tbInputPath: path.join(out, 'missing.pdf') });
    const asked = s.hostCalls.filter((c) => c.host === 'dialog').length;
    await pressRun(s);
    await s.settle();
    assert.equal(s.hostCalls.filter((c) => c.host === 'dialog').length, asked, 'no output dialog');
    const failure = await s.eval(() => {
      const box = document.getElementById('toolboxResult');
      return { text: box.textContent, color: getComputedStyle(box).color, toast: document.getElementById('toastBox').textContent,
        open: document.getElementById('toolboxModal').classList.contains('open') };
    });
    assert.equal(failure.text, `找不到文件: ${path.join(out, 'missing.pdf')}`);
    assert.equal(failure.toast, failure.text);
    assert.equal(failure.color, 'rgb(239, 68, 68)');
    assert.equal(failure.open, true);
    assert.deepEqual(s.errors, []);
  } finally {
    await s.stop();
    rmSync(out, { recursive: true, force: true });
  }
});

test('real runs of advanced tools: the result box, its detail line and buttons', { skip }, async () => {
  const dir = fixtures();
  const mixed = path.join(dir, 'mixed.pdf');
  const out = mkdtempSync(path.join(tmpdir(), 'ovpdf-toolbox-'));
  const s = await openWithDoc(mixed);
  try {
    const small = path.join(out, 'small.pdf');
    await s.eval(() => openToolbox('compress'));
    s.control(`answer ${small}`);
    await pressRun(s);
    await s.settle();
    assert.equal(tool(['qpdf', '--check', small]).status, 0);
    assert.equal(pdfPages(small), 5);
    const reply = await s.eval(() => ({ head: document.querySelector('#toolboxResult .tb-head').textContent,
      text: document.querySelector('#toolboxResult .tb-line').textContent,
      buttons: [...document.querySelectorAll('#toolboxResult button')].map((b) => b.textContent),
      toast: document.getElementById('toastBox').textContent }));
    assert.equal(reply.head, '✓ 处理完成');
    assert.match(reply.text, /^原体积 \d+ B → 压缩后 \d+ B（瘦身 -?[\d.]+%，质量 Q=\d+）$/);
    assert.deepEqual(reply.buttons, ['立即打开结果 PDF', '打开所在文件夹']);
    assert.equal(reply.toast, '处理完成');
    assert.equal(await s.eval(() => document.querySelector('#toolboxResult .tb-warning')), null, 'a carried PDF warns of nothing');
    await s.page.click('#tbRevealResultBtn');
    await s.settle();
    assert.deepEqual(s.hostCalls.filter((c) => c.host === 'revealPath').at(-1), { host: 'revealPath', path: small });
    await s.page.click('#tbOpenResultBtn');
    await s.settle();
    assert.equal(await s.eval(() => G.docsById[G.activeTabId].file_path), small);
    assert.equal(await s.eval(() => document.getElementById('toolboxModal').classList.contains('open')), false);

    // Two different documents: the summary and one entry per differing page.
    await s.eval(() => openToolbox('diff'));
    await fillForm(s, { tbPathA: mixed, tbPathB: path.join(dir, 'other.pdf') });
    await pressRun(s);
    await s.settle();
    const diff = await s.eval(async () => ({ head: document.querySelector('#toolboxResult .tb-head').textContent,
      line: document.querySelector('#toolboxResult .tb-line').textContent,
      entries: document.querySelectorAll('#toolboxResult .tb-diff').length,
      previews: await Promise.all([...document.querySelectorAll('#toolboxResult .tb-preview')].map((i) =>
        i.decode().then(() => i.naturalWidth > 0, () => false))),
      added: document.querySelector('#toolboxResult .tb-added')?.textContent,
      addedColor: getComputedStyle(document.querySelector('#toolboxResult .tb-added')).color,
      removed: [...document.querySelectorAll('#toolboxResult .tb-removed')].map((e) => e.textContent),
      // Markup taken for HTML would have made images whose handlers run when they fail; every
      // image of the result has finished loading before the flag is read.
      pwned: await Promise.all([...document.querySelectorAll('#toolboxResult img')].map((i) =>
        i.complete ? null : new Promise((ok) => { i.addEventListener('load', ok); i.addEventListener('error', ok); })))
        .then(() => window.__ovPwned) }));
    assert.equal(diff.head, '差异对比完成');
    assert.match(diff.line, /^文档 A 共 5 页，文档 B 共 2 页 · 差异页 (\d+) 页 · 新增 \d+ 处 \/ 删除 \d+ 处$/);
    assert.equal(diff.entries, Number(/差异页 (\d+) 页/.exec(diff.line)[1]));
    assert.match(diff.added, /^\+ /);
    assert.ok(diff.previews.length > 0 && diff.previews.every(Boolean), 'the difference images show');
    // mixed.pdf's first page carries markup as text: it is listed as text and runs nothing.
    assert.ok(diff.removed.some((l) => l.startsWith('- ') && l.includes('<img src=x onerror=')), JSON.stringify(diff.removed));
    assert.equal(diff.pwned, undefined);
    assert.equal(diff.addedColor, 'rgb(34, 197, 94)');

    assert.deepEqual(s.errors, []);
  } finally {
    await s.stop();
    rmSync(out, { recursive: true, force: true });
  }
});

test('content edit: image number 1 replaces the first picture, a number past the last adds one (pdfimages)', { skip }, async () => {
  const dir = fixtures();
  const images = path.join(dir, 'images.pdf'), picture = path.join(dir, 'new.png');
  const out = mkdtempSync(path.join(tmpdir(), 'ovpdf-toolbox-'));
  const s = await Session.start({});
  try {
    await s.ready;
    // pdfimages -list: the pixel sizes of page 1's pictures, in drawing order.
    const sizes = (file) => tool(['pdfimages', '-list', file]).out.split('\n').slice(2).filter((l) => l.trim())
      .map((l) => l.trim().split(/\s+/)).filter((c) => c[0] === '1').map((c) => `${c[3]}x${c[4]}`);
    assert.deepEqual(sizes(images), ['40x30', '20x50']);
    for (const [shown, want] of [['1', ['64x64', '20x50']], ['2', ['40x30', '64x64']], ['3', ['40x30', '20x50', '64x64']]]) {
      const edited = path.join(out, `edited-${shown}.pdf`);
      await s.eval(() => openToolbox('edit_content'));
      await fillForm(s, { tbInputPath: images, tbEditPage: '1', tbImageIndex: shown, tbNewImage: picture });
      s.control(`answer ${edited}`);
      await pressRun(s);
      await s.settle();
      assert.equal(await s.eval(() => document.querySelector('#toolboxResult .tb-line')?.textContent), '文字替换 0 处 · 图片替换：是', shown);
      assert.equal(tool(['qpdf', '--check', edited]).status, 0);
      assert.deepEqual(sizes(edited), want, `image number ${shown}`);
    }
    assert.deepEqual(s.errors, []);
  } finally {
    await s.stop();
    rmSync(out, { recursive: true, force: true });
  }
});
