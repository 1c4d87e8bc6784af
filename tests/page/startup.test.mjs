// Start-up, the language, the pure helpers and the bridge client, against the real host.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Session, missing, closeBrowser, fixtures, makeHome, removeHome } from './harness.mjs';

const skip = missing() || false;
after(closeBrowser);

test('start-up without any bridge ends on the Chinese texts', { skip }, async () => {
  const s = await Session.start({ bridge: false });
  try {
    await s.page.waitForFunction(() => document.querySelector('#pagesStage') && window.G);
    const got = await s.eval(async () => {
      let error = '';
      await invoke('pdf.getState', {}).catch((e) => { error = e.message; });
      return { error, lang: document.documentElement.lang, title: document.title,
        heading: document.querySelector('#startPageView h2').textContent, tabs: G.activeTabId };
    });
    assert.deepEqual(got, { error: 'bridge unavailable', lang: 'zh-Hans', title: '奥凡 PDF', heading: '常读文档', tabs: 'start' });
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('the page is painted only once its labels are in the reader\'s language', { skip }, async () => {
  // At the moment the page stops being hidden, its start page heading is already translated. The
  // page's fallback (shown untranslated when the dictionary is late) is put off, so that a slow
  // host under load still answers before it.
  const watch = () => {
    document.addEventListener('DOMContentLoaded', () => {
      REVEAL_FALLBACK_MS = 60000;
      window.__atStart = getComputedStyle(document.body).visibility;
      new MutationObserver((changes, observer) => {
        if (document.documentElement.classList.contains('booting')) return;
        window.__atReveal = document.querySelector('#startPageView h2').textContent;
        observer.disconnect();
      }).observe(document.documentElement, { attributes: true, attributeFilter: ['class'] });
    });
  };
  const shown = () => ({ atStart: window.__atStart, atReveal: window.__atReveal,
    now: getComputedStyle(document.body).visibility });
  let s = await Session.start({ lang: 'en', init: watch });
  try {
    await s.ready;
    assert.deepEqual(await s.eval(shown), { atStart: 'hidden', atReveal: 'Recent Documents', now: 'visible' });
  } finally { await s.stop(); }
  // Without a bridge the Chinese page is shown as it is.
  s = await Session.start({ bridge: false, init: watch });
  try {
    await s.page.waitForFunction(() => !document.documentElement.classList.contains('booting'));
    assert.deepEqual(await s.eval(shown), { atStart: 'hidden', atReveal: '常读文档', now: 'visible' });
  } finally { await s.stop(); }
});

test('pure helpers: page size, rows, zoom steps, T, fmtSize, esc', { skip }, async () => {
  const s = await Session.start({ bridge: false });
  try {
    const got = await s.eval(() => {
      const a4 = { width_pt: 595, height_pt: 842, rotation: 0, content_x: 50, content_y: 60, content_w: 400, content_h: 500 };
      const sizes = [
        // meta, zoom, extra rotation, pages in the row, viewport width, height
        [a4, 'fit_width', 0, 1, 1200, 800], [a4, 'fit_width', 0, 2, 1200, 800], [a4, 'fit_width', 0, 1, 2400, 1400],
        [a4, 'fit_page', 0, 1, 1200, 800], [a4, 'fit_page', 0, 2, 600, 2000], [a4, 'fit_content', 0, 1, 1200, 800],
        [a4, 'fit_content', 90, 1, 1200, 800], [a4, '100%', 0, 1, 1200, 800], [a4, '50%', 0, 1, 100, 100],
        [a4, 'bogus%', 0, 1, 1200, 800], [a4, 'fit_width', 90, 1, 1200, 800], [{ ...a4, rotation: 270 }, '100%', 0, 1, 800, 600],
        [{ ...a4, rotation: 90 }, '100%', 270, 1, 800, 600], [a4, 'fit_width', 0, 1, 200, 200],
      ].map((c) => computePageDisplaySize(...c));
      const rows = [
        ['facing', 1, 5], ['facing', 2, 5], ['facing', 5, 5], ['book', 1, 5], ['book', 2, 5], ['book', 3, 5],
        ['book', 5, 6], ['manga', 3, 6], ['single', 4, 6], ['continuous', 2, 3],
      ].map(([m, c, n]) => layoutRows(m, c, n, true));
      const manga = layoutRows('manga', 3, 6, false);
      const zoom = [['100%', 1], ['100%', -1], ['400%', 1], ['50%', -1], ['fit_width', 1], ['33%', -1]].map(([z, d]) => zoomStep(z, d));
      return {
        sizes, rows, manga, zoom,
        t: [T('打开'), T('第 {0} 页，共 {1} 页', 3, 9), T('x{0}{1}', 'a')],
        fmt: [0, 1023, 1024, 1536, 10 * 1024, 5 * 1048576, 3 * 1073741824, 2 * 1099511627776 * 1024].map(OV.fmtSize),
        esc: escHtml(`<a href="x" class='y'>&</a>`),
        jsattr: escJsAttr("it's C:\\dir"),
        tip: stripTipParens('打开 (Ctrl+O) 文档（快捷）'),
      };
    });
    assert.deepEqual(got.sizes, [
      { width: 1160, height: 1642 }, { width: 573, height: 811 }, { width: 1180, height: 1670 },
      { width: 543, height: 768 }, { width: 273, height: 386 }, { width: 1160, height: 1450 },
      { width: 1160, height: 820 }, { width: 744, height: 1053 }, { width: 372, height: 526 },
      { width: 744, height: 1053 }, { width: 1160, height: 820 }, { width: 1053, height: 744 },
      { width: 744, height: 1053 }, { width: 320, height: 453 },
    ]);
    assert.deepEqual(got.rows, [[[1, 2]], [[1, 2]], [[5]], [[1]], [[2, 3]], [[2, 3]], [[4, 5]], [[4, 3]], [[4]], [[1], [2], [3]]]);
    assert.deepEqual(got.manga, [[3, 4]]);
    assert.deepEqual(got.zoom, ['125%', '75%', '400%', '50%', '125%', '75%']);
    assert.deepEqual(got.t, ['打开', '第 3 页，共 9 页', 'xa']);
    assert.deepEqual(got.fmt, ['0 B', '1023 B', '1.00 KB', '1.50 KB', '10.0 KB', '5.00 MB', '3.00 GB', '2048.0 TB']);
    assert.equal(got.esc, '&lt;a href=&quot;x&quot; class=&#39;y&#39;&gt;&amp;&lt;/a&gt;');
    assert.equal(got.jsattr, 'it\\&#39;s C:\\\\dir');
    assert.equal(got.tip, '打开  文档');
  } finally { await s.stop(); }
});

test('T translates only outside Chinese and keeps texts without an entry', { skip }, async () => {
  const s = await Session.start({ bridge: false });
  try {
    const got = await s.eval(async () => {
      const out = [];
      const states = [{ lang: 'en', eff: 'en', dict: { 打开: 'Open' } }, { lang: 'zh', eff: 'en', dict: { 打开: 'Open' } },
        { lang: 'auto', eff: 'zh', dict: { 打开: 'Open' } }, { lang: 'en', eff: 'en', dict: { 打开: '' } }];
      for (const st of states) {
        window.velmor = { invoke: () => Promise.resolve(JSON.stringify(st)) };
        await OV.loadI18n('app.i18n');
        out.push([T('打开'), T('没有的词'), document.documentElement.lang]);
      }
      window.velmor = { invoke: () => Promise.resolve(42) };
      await OV.loadI18n('app.i18n');
      out.push([OV.I18N.lang, OV.I18N.eff]);
      return out;
    });
    assert.deepEqual(got, [['Open', '没有的词', 'en'], ['打开', '没有的词', 'en'], ['打开', '没有的词', 'zh-Hans'],
      ['打开', '没有的词', 'en'], ['auto', 'zh']]);
  } finally { await s.stop(); }
});

test('the render cache keeps the 32 most recently used pages', { skip }, async () => {
  const s = await Session.start({ bridge: false });
  try {
    const got = await s.eval(() => {
      for (let i = 1; i <= 32; i++) cachePut('d_' + i, i);
      cacheGet('d_1');            // now the most recent
      cachePut('d_33', 33);       // evicts d_2
      cachePut('d_5', 'again');   // a refresh, no eviction
      return { keys: G.pageRenderCache.map((e) => e.key), five: cacheGet('d_5') };
    });
    assert.equal(got.keys.length, 32);
    assert.ok(!got.keys.includes('d_2') && got.keys.includes('d_1') && got.keys.includes('d_33'));
    assert.equal(got.five, 'again');
  } finally { await s.stop(); }
});

test('start-up reopens the host\'s open tabs; win.ready also when pdf.getState fails', { skip }, async () => {
  const dir = fixtures();
  const home = makeHome();
  try {
    const file = path.join(dir, 'mixed.pdf');
    let s = await Session.start({ home });
    await s.ready;
    await s.settle();
    assert.equal(await s.eval(() => document.querySelector('#recentCardsGrid').textContent), '暂无记录');
    await s.stop();

    s = await Session.start({ home, preopen: [file] });
    await s.ready;
    await s.settle();
    const got = await s.eval(() => ({ active: G.activeTabId, title: document.title,
      tabs: [...document.querySelectorAll('#tabStrip .tab .name')].map((e) => e.textContent),
      frames: document.querySelectorAll('#pagesStage .page').length, svgs: document.querySelectorAll('#pagesStage .page svg').length }));
    assert.deepEqual(got.tabs, ['起始页', 'mixed.pdf']);
    assert.equal(got.title, '奥凡 PDF');
    assert.equal(got.frames, 5);
    assert.ok(got.svgs >= 2, 'the current page and its neighbour are drawn');
    assert.match(got.active, /^doc_/);
    const methods = s.sent.map((m) => m.m);
    assert.deepEqual(methods.slice(0, 3), ['win.chrome', 'app.i18n', 'pdf.getState']);
    assert.ok(methods.indexOf('pdf.openDocument') > 2 && methods.indexOf('win.ready') > methods.indexOf('pdf.openDocument'));
    // Opened once, though the page reopens the tab the native side holds.
    const counts = async () => (await s.eval(() => invoke('pdf.getState', {}))).file_states
      .filter((f) => f.file_path === file).map((f) => f.open_count);
    assert.deepEqual(await counts(), [1]);
    // A page step is stored as the document's view state and comes back at the next start.
    await s.eval(() => goToPage(4));
    await s.settle();
    await s.stop();

    s = await Session.start({ home, preopen: [file] });
    await s.ready;
    await s.settle();
    assert.equal(await s.eval(() => [G.docsById[G.activeTabId].curPage, document.querySelector('#pageInput').value].join()), '4,4');
    assert.deepEqual((await s.eval(() => invoke('pdf.getState', {}))).file_states.filter((f) => f.file_path === file)
      .map((f) => f.open_count), [2], 'the second start opens it once more');
    await s.stop();

    s = await Session.start({ home, init: () => {
      const real = window.velmor.invoke;
      window.velmor.invoke = (m, a) => (m === 'pdf.getState' ? Promise.reject(new Error('boom')) : real(m, a));
    } });
    await s.ready;
    await s.settle();
    assert.equal(s.calls('win.ready').length, 1);
    assert.equal(s.calls('pdf.openDocument').length, 0);
    await s.stop();
  } finally { removeHome(home); }
});
