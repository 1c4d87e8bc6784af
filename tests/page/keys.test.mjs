// The key table: each key pressed on the real page against the real host, and what it changed.
// Actions another part of the page provides (saving, tool box, settings, About) are replaced by
// recorders: here only the call is checked.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Session, missing, closeBrowser, fixtures } from './harness.mjs';

const skip = missing() || false;
after(closeBrowser);

function snapshot() {
  const d = G.docsById[G.activeTabId];
  return {
    tab: d ? d.file_name : 'start', page: d ? d.curPage : 0, box: $('pageInput').value, zoom: $('zoomSelect').value,
    layout: $('displayModeSelect').value, color: $('colorModeSelect').value,
    modals: [...document.querySelectorAll('.modal-mask.open')].map((m) => m.id),
    menus: [...document.querySelectorAll('.pop.open')].map((m) => m.id),
    focus: document.activeElement ? document.activeElement.id : '', sidebar: $('sidebar').classList.contains('open'),
    scroll: Math.round($('viewport').scrollTop), full: !!document.fullscreenElement, stubs: window.__stubs.splice(0),
    toast: $('toastBox').textContent, tool: G.annotTool, hit: G.activeHitIdx,
    rot: d ? d.extraRotation || 0 : 0, dirty: d ? !!d.is_dirty : false,
    bars: ['titlebar', 'toolbar'].filter((id) => getComputedStyle($(id)).display !== 'none').length,
  };
}

function installStubs() {
  window.__stubs = [];
  for (const name of ['saveActive', 'saveAsActive', 'openToolbox', 'openSettings'])
    window[name] = (arg) => { window.__stubs.push(arg === undefined ? name : `${name}(${arg})`); };
  OV.openAboutModal = () => { window.__stubs.push('about'); };
  OV.closeAboutModal = () => { window.__stubs.push('closeAbout'); };
  window.print = () => { window.__stubs.push(`print ${document.querySelectorAll('#printStage .print-page').length}`); };
}

// key, a set-up run in the page first (or null), the fields of the snapshot it must show (a scroll
// distance for "scroll"), and the bridge request it must have sent (method and some arguments).
const SCROLL_STEP = 'max(180, 0.85 x viewport height)';
const TABLE = [
  ['Control+6', null, { layout: 'single', page: 1 }],
  ['n', null, { page: 2, box: '2' }], ['PageDown', null, { page: 3 }], ['ArrowRight', null, { page: 4 }],
  ['p', null, { page: 3, box: '3' }], ['PageUp', null, { page: 2 }], ['ArrowLeft', null, { page: 1 }],
  [' ', null, { page: 2 }], ['Shift+ ', null, { page: 1 }],
  ['End', null, { page: 5, box: '5' }], ['Home', null, { page: 1, box: '1' }],
  ['Control+7', null, { layout: 'facing' }], ['n', null, { page: 3 }], ['p', null, { page: 1 }],
  ['Control+8', null, { layout: 'book' }], ['Shift+F3', null, { page: 1, hit: -1 }],
  ['Control+1', null, { zoom: 'fit_page' }], ['Control+2', null, { zoom: 'fit_width' }],
  ['Control+3', null, { zoom: 'fit_content' }], ['Control+0', null, { zoom: '100%' }],
  ['+', null, { zoom: '125%' }], ['=', null, { zoom: '150%' }], ['-', null, { zoom: '125%' }],
  ['Control+=', null, { zoom: '150%' }], ['Control+-', null, { zoom: '125%' }], ['Control+Shift+=', null, { zoom: '150%' }],
  ['Control+-', null, { zoom: '125%' }],
  ['i', null, { color: '1' }], ['i', null, { color: '2' }], ['i', null, { color: '3' }], ['i', null, { color: '0' }],
  ['F12', () => $('sidebar').classList.remove('open'), { sidebar: true }], ['F12', null, { sidebar: false }],
  ['Control+f', () => { $('searchInput').value = 'abc'; }, { focus: 'searchInput', sel: [0, 3] }],
  ['Control+g', () => document.activeElement.blur(), { focus: 'pageInput', sel: [0, 1] }],
  ['n', () => $('pageInput').focus(), { page: 1, focus: 'pageInput' }],
  ['Escape', () => { $('pageInput').focus(); openModal('docPropsModal'); }, { focus: '', modals: ['docPropsModal'] }],
  ['Escape', () => {
    $('btnMainMenu').click(); openModal('pwdUnlockModal'); G.pendingUnlockPath = '/x.pdf';
    document.getElementById('annotBar').classList.add('open'); G.annotTool = 4;
  }, { modals: [], menus: [], tool: -1, stubs: ['closeAbout'], pending: '' }],
  ['Control+d', null, { modals: ['docPropsModal'] }], ['Escape', null, { modals: [], stubs: ['closeAbout'] }],
  ['Control+b', null, { toast: '已收藏' }, ['pdf.addFavorite', { page_no: 1, display_name: 'untitled · P.1' }]], // reportlab's title
  ['Control+b', () => { G.docsById[G.activeTabId].title = ' '; }, { toast: '已收藏' }, ['pdf.addFavorite', { display_name: 'mixed.pdf · P.1' }]],
  ['F1', null, { stubs: ['about'] }], ['Control+t', null, { stubs: ['openToolbox(merge)'] }],
  ['Control+,', null, { stubs: ['openSettings'] }], ['Control+s', null, { stubs: ['saveActive'] }],
  ['Control+Shift+S', null, { stubs: ['saveAsActive'] }],
  ['Control+o', 'cancel', { tab: 'mixed.pdf' }, ['pdf.pickAndOpenDocument', {}]],
  ['F3', () => { setDisplayMode('single'); G.searchHits = [2, 4].map((p) => ({ page_no: p, x: 1, y: 1, width: 9, height: 9, _docId: G.activeTabId })); G.activeHitIdx = 0; },
    { hit: 1, page: 4 }],
  ['F3', null, { hit: 0, page: 2 }], ['Shift+F3', null, { hit: 1, page: 4 }],
  ['Control+p', null, { toast: '正在准备打印全部页面...', stubs: ['print 5'] }],
  ['F5', () => { $('sidebar').classList.add('open'); setZoom('100%'); setDisplayMode('facing'); },
    { full: true, layout: 'single', zoom: 'fit_page', sidebar: false, bars: 0 }],
  // Leaving brings back the zoom, layout and sidebar the reader had.
  ['F11', null, { full: false, layout: 'facing', zoom: '100%', sidebar: true, bars: 2 }],
  ['F11', null, { full: true, layout: 'single', zoom: 'fit_page', sidebar: false, bars: 0 }],
  ['F5', null, { full: false, layout: 'facing', zoom: '100%', sidebar: true, bars: 2 }],
  // Nothing selected: the current page's text is copied.
  ['Control+c', () => window.getSelection().removeAllRanges(), {}, ['pdf.copyText', {}]],
  ['j', () => { setDisplayMode('continuous'); setZoom('fit_width'); $('viewport').scrollTop = 400; }, { scroll: 90 }],
  ['k', null, { scroll: -90 }], [' ', null, { scroll: SCROLL_STEP }], ['Shift+ ', null, { scroll: `-${SCROLL_STEP}` }],
  // r and R turn the view, not the document.
  ['r', () => { setDisplayMode('single'); goToPage(2); }, { tab: 'mixed.pdf', rot: 90, dirty: false }],
  ['Shift+R', null, { rot: 0, dirty: false }], ['Shift+R', null, { rot: 270, dirty: false }],
  ['r', null, { rot: 0, dirty: false }],
];

test('the key table, key by key, on an open document', { skip }, async () => {
  const dir = fixtures();
  const s = await Session.start({ viewport: { width: 1100, height: 800 } });
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), path.join(dir, 'mixed.pdf'));
    await s.settle();
    await s.eval(installStubs);
    const height = await s.eval(() => $('viewport').clientHeight);
    for (const [i, [key, setup, want, sent]] of TABLE.entries()) {
      const label = `row ${i}: ${key}`;
      if (setup === 'cancel') s.control('cancel');  // the open dialog's answer
      else if (setup) await s.eval(setup);
      await s.settle();
      const before = await s.eval(snapshot);
      const sentBefore = s.sent.length;
      await s.page.keyboard.press(key);
      await s.settle();
      if (want.stubs && want.stubs.some((x) => x.startsWith('print'))) await s.page.waitForFunction(() => !G._printing);
      if (want.full !== undefined) await s.page.waitForFunction((f) => !!document.fullscreenElement === f, want.full, { timeout: 5000 }).catch(() => {});
      const got = await s.eval(snapshot);
      for (const [k, v] of Object.entries(want)) {
        if (k === 'scroll') {
          const step = Math.max(180, 0.85 * height);
          const dist = typeof v === 'number' ? v : (v.startsWith('-') ? -step : step);
          assert.ok(Math.abs(got.scroll - before.scroll - dist) <= 1, `${label}: scrolled ${got.scroll - before.scroll}, not ${dist}`);
        } else if (k === 'sel') {
          assert.deepEqual(await s.eval(() => [document.activeElement.selectionStart, document.activeElement.selectionEnd]), v, label);
        } else if (k === 'pending') {
          assert.equal(await s.eval(() => G.pendingUnlockPath), v, label);
        } else {
          assert.deepEqual(got[k], v, `${label}: ${k}`);
        }
      }
      if (sent) {
        const req = s.sent.slice(sentBefore).find((m) => m.m === sent[0]);
        assert.ok(req, `${label}: ${sent[0]} was not sent`);
        for (const [k, v] of Object.entries(sent[1])) assert.deepEqual(req.a[k], v, `${label}: ${sent[0]} ${k}`);
      }
      // Keys that are not about the page leave it where it was.
      if (want.page === undefined && want.scroll === undefined && want.hit === undefined)
        assert.equal(got.page, before.page, `${label}: the page stays`);
    }
    assert.equal(s.calls('pdf.rotatePage').length, 0, 'no key rotates a page of the document');
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('the rotate buttons turn the view of every page and leave the document unmodified', { skip }, async () => {
  const s = await Session.start({});
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'mixed.pdf'));
    await s.settle();
    await s.page.click('#btnRotateRight');
    await s.settle();
    const shown = () => s.eval(() => [G.docsById[G.activeTabId].extraRotation, G.docsById[G.activeTabId].is_dirty,
      [...document.querySelectorAll('.tab.dirty, .tab .dirty')].length]);
    assert.deepEqual(await shown(), [90, false, 0]);
    await s.page.click('#btnRotateLeft');
    await s.page.click('#btnRotateLeft');
    await s.settle();
    assert.deepEqual(await shown(), [270, false, 0]);
    assert.equal(s.calls('pdf.rotatePage').length, 0);
    // The pages are drawn turned: a portrait page shows wider than tall.
    assert.ok(await s.eval(() => { const f = document.querySelector('#pagesStage .page[data-page="1"]'); return f.offsetWidth > f.offsetHeight; }));
  } finally { await s.stop(); }
});

// Held Page Down: 50 presses 80 ms apart; the page shown follows the keys, so that page 51 is
// there within a second of the last press.
test('50 Page Down presses 80 ms apart end on page 51 within 1 s of the last', { skip }, async () => {
  const s = await Session.start({ viewport: { width: 1100, height: 800 } });
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'long.pdf'));
    await s.settle();
    for (const mode of ['continuous', 'single']) {
      await s.eval((m) => { setDisplayMode(m); goToPage(1); document.activeElement.blur(); }, mode);
      await s.settle();
      for (let i = 0; i < 50; i++) {
        await s.page.keyboard.press('PageDown');
        await new Promise((r) => setTimeout(r, 80));
      }
      const last = Date.now();
      // The page box, the document's page and the page in view all read 51.
      await s.page.waitForFunction(() => {
        const doc = G.docsById[G.activeTabId], vp = $('viewport');
        const f = document.querySelector('#pagesStage .page[data-page="51"]');
        if (!f || doc.curPage !== 51 || $('pageInput').value !== '51') return false;
        const r = f.getBoundingClientRect(), v = vp.getBoundingClientRect();
        return r.top < v.bottom && r.bottom > v.top && Math.abs(r.top - v.top) < v.height / 2;
      }, null, { timeout: 5000 });
      const took = Date.now() - last;
      assert.ok(took <= 1000, `${mode}: page 51 shown ${took} ms after the last press`);
    }
  } finally { await s.stop(); }
});

test('tab keys: Ctrl+Tab and Ctrl+Shift+Tab wrap through the start tab; Ctrl+W closes the document tab', { skip }, async () => {
  const dir = fixtures();
  const s = await Session.start({});
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), path.join(dir, 'mixed.pdf'));
    await s.eval((p) => openPath(p, ''), path.join(dir, 'search.pdf'));
    await s.settle();
    const tab = () => s.eval(() => (G.docsById[G.activeTabId] ? G.docsById[G.activeTabId].file_name : 'start'));
    const walk = [['Control+Tab', 'start'], ['Control+Tab', 'mixed.pdf'], ['Control+Tab', 'search.pdf'],
      ['Control+Shift+Tab', 'mixed.pdf'], ['Control+Shift+Tab', 'start'], ['Control+Shift+Tab', 'search.pdf']];
    for (const [key, want] of walk) {
      await s.page.keyboard.press(key);
      await s.settle();
      assert.equal(await tab(), want, key);
    }
    await s.page.keyboard.press('Control+w');
    await s.settle();
    assert.equal(await tab(), 'mixed.pdf');
    assert.deepEqual(s.calls('pdf.closeDocument').length, 1);
    assert.equal(await s.eval(() => document.querySelectorAll('#tabStrip .tab').length), 2);
    // The start tab has nothing to close.
    await s.eval(() => activateTab('start'));
    await s.page.keyboard.press('Control+w');
    await s.settle();
    assert.equal(s.calls('pdf.closeDocument').length, 1);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

// 1,000 random keystrokes into each field of the tool-box forms (a field several forms share, as
// the input path, once): every key stays in its field (a text box gains every printable one) and the document behind keeps its page, zoom, view and
// state, with no edit sent.
test('no key typed into a tool-box field reaches the page', { skip, timeout: 900000 }, async () => {
  const s = await Session.start({ viewport: { width: 1100, height: 800 } });
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'mixed.pdf'));
    await s.settle();
    await s.eval(() => { setDisplayMode('single'); goToPage(2); });
    await s.settle();
    const state = () => s.eval(() => {
      const d = G.docsById[G.activeTabId];
      return { page: d.curPage, zoom: d.zoomMode, rot: d.extraRotation || 0, color: d.colorMode, dirty: !!d.is_dirty,
        layout: d.displayMode, hit: G.activeHitIdx, sidebar: $('sidebar').classList.contains('open') };
    });
    const before = await state();
    const sentBefore = s.sent.length;
    // Printable keys the page also binds (n p r R i j k + - = and space), others, and the page
    // keys; no Enter, Tab or Escape (they leave or submit the form, as they should).
    const printable = 'npPrRijk+-=_ 0123456789abcXYZ.,;/\'[]'.split('');
    const keys = printable.concat(['PageDown', 'PageUp', 'ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End']);
    let seed = 116;
    const random = () => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed / 0x7fffffff; };
    const tools = await s.eval(() => TOOLBOX_TOOLS.map((t) => t.id));
    let fields = 0;
    const done = new Set();
    for (const tool of tools) {
      await s.eval((t) => { openToolbox(t); }, tool);
      const ids = await s.eval(() => [...document.querySelectorAll('#toolboxModal input, #toolboxModal select, #toolboxModal textarea')]
        .filter((e) => e.offsetParent && e.id).map((e) => e.id));
      for (const id of ids.filter((i) => !done.has(i))) {
        done.add(id);
        await s.page.focus(`#${id}`);
        const kind = await s.eval((i) => { const e = document.getElementById(i); e.value = e.type === 'checkbox' || e.tagName === 'SELECT' ? e.value : ''; return e.tagName === 'SELECT' ? 'select' : e.type; }, id);
        let typed = 0;
        for (let n = 0; n < 1000; n++) {
          const key = keys[Math.floor(random() * keys.length)];
          await s.page.keyboard.press(key);
          if (key.length === 1) typed++;
        }
        fields++;
        assert.equal(await s.eval(() => document.activeElement.id), id, `${tool} ${id} keeps the focus`);
        if (['text', 'password', 'textarea'].includes(kind)) {
          assert.equal(await s.eval((i) => document.getElementById(i).value.length, id), typed, `${tool} ${id} keeps every key`);
        }
      }
    }
    assert.ok(fields > 30, `${fields} fields`);
    await s.eval(() => { document.querySelector('#toolboxModal').classList.remove('open'); });
    await s.settle();
    assert.deepEqual(await state(), before);
    const edits = s.sent.slice(sentBefore).filter((m) => /rotatePage|deletePage|save|toolbox|Annot|Form/i.test(m.m));
    assert.deepEqual(edits.map((m) => m.m), []);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});
