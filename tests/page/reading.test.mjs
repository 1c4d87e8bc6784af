// Opening, the page stage and lazy rendering, against the real host and documents made by
// make_fixtures.py.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { Session, missing, closeBrowser, fixtures, makeHome, removeHome, chineseLeft } from './harness.mjs';

const skip = missing() || false;
after(closeBrowser);

// Whether each page of a PDF comes out wider than high when poppler renders it.
function popplerLandscape(file) {
  const dir = mkdtempSync(path.join(tmpdir(), 'ovpdf-poppler-'));
  try {
    const run = spawnSync('pdftoppm', ['-r', '4', '-png', file, path.join(dir, 'p')]);
    if (run.status !== 0) throw new Error(`pdftoppm: ${run.stderr}`);
    return readdirSync(dir).sort().map((name) => {
      const png = readFileSync(path.join(dir, name));
      return png.readUInt32BE(16) > png.readUInt32BE(20);
    });
  } finally { rmSync(dir, { recursive: true, force: true }); }
}

const renderedPages = (s) => s.calls('pdf.renderPage').map((m) => m.a.page_no);

test('lazy rendering: neighbours and frames within 600 px first, more on scroll, 32 cached', { skip }, async () => {
  const s = await Session.start({ viewport: { width: 1000, height: 700 } });
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'long.pdf'));
    await s.settle();
    const first = [...new Set(renderedPages(s))].sort((a, b) => a - b);
    // A fit-width A4 frame at this size is 960 x 1358 px: page 1, its neighbour and the frames
    // whose top lies within 700 + 600 px of the viewport's top.
    const expected = await s.eval(() => {
      const vp = document.getElementById('viewport'), top = vp.getBoundingClientRect().top;
      return [...document.querySelectorAll('#pagesStage .page')].filter((f) => {
        const r = f.getBoundingClientRect();
        return r.top - top < vp.clientHeight + 600 && r.bottom - top > -600;
      }).map((f) => Number(f.dataset.page));
    });
    assert.deepEqual(first, [...new Set([1, 2, ...expected])].sort((a, b) => a - b));
    assert.ok(first.length <= 3, `only a few pages at start: ${first}`);
    assert.equal(await s.eval(() => document.querySelectorAll('#pagesStage .page').length), 300);

    // The reader scrolls page 50 to the top (the page's own positioning changes no current page).
    await s.eval(() => {
      const vp = document.getElementById('viewport'), f = document.querySelector('#pagesStage .page[data-page="50"]');
      vp.scrollTop += f.getBoundingClientRect().top - vp.getBoundingClientRect().top - 14;
    });
    await s.settle();
    const later = renderedPages(s);
    assert.ok(later.includes(50) && later.includes(51), `scrolling renders the pages that come near: ${later}`);
    assert.ok(!later.includes(60) && !later.includes(30));
    assert.equal(await s.eval(() => G.docsById[G.activeTabId].curPage), 50);

    // 33 distinct pages: the least recently used one leaves the cache. The jumps are made without
    // the smooth scroll, which would pass (and render) every frame between the pages and make the
    // cache's last entries depend on the machine's speed.
    await s.eval(() => { const jump = scrollFrameToTop; window.scrollFrameToTop = (p) => jump(p, false); });
    for (let p = 100; p < 140; p += 1) await s.eval((n) => goToPage(n), p);
    await s.settle();
    const keys = await s.eval(() => G.pageRenderCache.map((e) => e.key));
    assert.equal(keys.length, 32);
    assert.ok(!keys.some((k) => k.split('_')[2] === '1'), 'page 1 was evicted');
    assert.ok(keys.some((k) => k.split('_')[2] === '139'));
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('layouts on the stage: rows, manga order, frame sizes and rotation', { skip }, async () => {
  for (const viewport of [{ width: 1200, height: 800 }, { width: 700, height: 900 }]) {
    const s = await Session.start({ viewport });
    try {
      await s.ready;
      await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'mixed.pdf'));
      await s.settle();
      const rows = async () => s.eval(() => [...document.querySelectorAll('#pagesStage .stage-row')].map((r) =>
        [...r.querySelectorAll('.page')].map((f) => Number(f.dataset.page)).join(getComputedStyle(r).flexDirection === 'row-reverse' ? '<' : '>')));
      const cases = [['facing', 3, ['3>4']], ['facing', 4, ['3>4']], ['book', 1, ['1']], ['book', 3, ['2>3']],
        ['book', 4, ['4>5']], ['manga', 1, ['2>1']], ['single', 2, ['2']]];
      for (const [mode, page, want] of cases) {
        await s.eval(([m, p]) => { G.docsById[G.activeTabId].curPage = p; setDisplayMode(m); }, [mode, page]);
        assert.deepEqual(await rows(), want, `${mode} at page ${page}`);
      }
      await s.eval(() => { G.appState.config.manga_right_to_left = false; setDisplayMode('manga'); });
      assert.deepEqual(await rows(), ['1>2']);

      // Every zoom mode: each frame is the formula's size for its page's metadata.
      await s.eval(() => setDisplayMode('continuous'));
      for (const zoom of ['fit_width', 'fit_page', 'fit_content', '50%', '100%', '400%']) {
        const bad = await s.eval((z) => {
          setZoom(z);
          const doc = G.docsById[G.activeTabId], vp = document.getElementById('viewport');
          return [...document.querySelectorAll('#pagesStage .page')].map((f) => {
            const want = computePageDisplaySize(pageMeta(doc, Number(f.dataset.page)), z, 0, 1, vp.clientWidth, vp.clientHeight);
            return f.offsetWidth === want.width && f.offsetHeight === want.height ? '' : `${z} p${f.dataset.page} ${f.offsetWidth}x${f.offsetHeight}`;
          }).filter(Boolean);
        }, zoom);
        assert.deepEqual(bad, []);
      }
      // Each frame lies as poppler draws the page (its box turned by its /Rotate): page 2 is a
      // landscape box, page 3 a landscape box turned upright, page 5 an upright box turned on
      // its side. An extra rotation of 90 degrees then turns page 1 on its side.
      const shapes = await s.eval(() => { setZoom('100%'); return [...document.querySelectorAll('#pagesStage .page')].map((f) => f.offsetWidth > f.offsetHeight); });
      assert.deepEqual(shapes, popplerLandscape(path.join(fixtures(), 'mixed.pdf')));
      assert.deepEqual(shapes, [false, true, false, false, true]);
      const turned = await s.eval(() => {
        G.docsById[G.activeTabId].extraRotation = 90;
        renderDocumentStage();
        const f = document.querySelector('#pagesStage .page');
        return f.offsetWidth > f.offsetHeight;
      });
      assert.equal(turned, true);
      assert.deepEqual(s.errors, []);
    } finally { await s.stop(); }
  }
});

test('opening: a cancelled pick changes nothing; an encrypted file asks for its password and remembers it', { skip }, async () => {
  const dir = fixtures();
  const locked = path.join(dir, 'locked.pdf');
  const s = await Session.start({});
  try {
    await s.ready;
    s.control('cancel');
    await s.eval(() => pickAndOpen());
    await s.settle();
    assert.deepEqual(await s.eval(() => [G.activeTabId, Object.keys(G.docsById).length]), ['start', 0]);

    s.control(`answer ${locked}`);
    await s.eval(() => document.getElementById('btnStartOpen').click());
    await s.settle();
    const modal = () => s.eval(() => [document.getElementById('pwdUnlockModal').classList.contains('open'), G.pendingUnlockPath]);
    assert.deepEqual(await modal(), [true, locked]);
    await s.page.fill('#unlockPwdInput', 'wrong');
    await s.page.press('#unlockPwdInput', 'Enter');
    await s.settle();
    assert.deepEqual(await modal(), [true, locked], 'a wrong password asks again');
    assert.equal(await s.eval(() => document.getElementById('saveToPwdBookChk').checked), true);
    await s.page.fill('#unlockPwdInput', 'secret');
    await s.page.click('#pwdUnlockBtn');
    await s.settle();
    assert.deepEqual((await modal())[0], false);
    assert.equal(await s.eval(() => G.docsById[G.activeTabId].page_count), 5);
    assert.deepEqual(s.calls('pdf.addPassword').map((m) => m.a), [{ label: 'locked.pdf', secret: 'secret' }]);
    await s.stop();
  } finally { if (s.page) await s.stop(); }
});

test('a remembered password opens the file without asking, also after a restart', { skip }, async () => {
  const locked = path.join(fixtures(), 'locked.pdf');
  const home = makeHome();
  const asked = (s) => s.eval(() => document.getElementById('pwdUnlockModal').classList.contains('open'));
  const opened = (s) => s.eval(() => (G.docsById[G.activeTabId] || {}).page_count || 0);
  try {
    let s = await Session.start({ home });
    await s.ready;
    await s.eval((p) => openPath(p, ''), locked);
    await s.settle();
    assert.equal(await asked(s), true);
    await s.page.fill('#unlockPwdInput', 'secret');
    await s.page.click('#pwdUnlockBtn');
    await s.settle();
    await s.eval(() => closeTab(G.activeTabId));
    await s.settle();
    await s.eval((p) => openPath(p, ''), locked);
    await s.settle();
    assert.deepEqual([await asked(s), await opened(s)], [false, 5]);
    await s.stop();

    s = await Session.start({ home });
    await s.ready;
    await s.settle();
    await s.eval(() => { if (G.activeTabId !== 'start') closeTab(G.activeTabId); });
    await s.settle();
    await s.eval((p) => openPath(p, ''), locked);
    await s.settle();
    assert.deepEqual([await asked(s), await opened(s)], [false, 5]);
    await s.stop();
  } finally { removeHome(home); }
});

test('hostile SVG strings and a PDF whose text carries markup run no script', { skip }, async () => {
  const s = await Session.start({});
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'mixed.pdf'));
    await s.settle();
    const got = await s.eval(async () => {
      const stage = document.getElementById('pagesStage');
      const text = stage.querySelector('.page[data-page="1"] svg').textContent;
      const hostile = [
        '<svg xmlns="http://www.w3.org/2000/svg"><script>window.__ovPwned=3</script></svg>',
        '<svg xmlns="http://www.w3.org/2000/svg" onload="window.__ovPwned=4"><rect width="5" height="5"/></svg>',
        '<svg xmlns="http://www.w3.org/2000/svg"><foreignObject><img xmlns="http://www.w3.org/1999/xhtml" src="x" onerror="window.__ovPwned=5"/></foreignObject></svg>',
        '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"><a xlink:href="javascript:window.__ovPwned=6"><text>x</text></a><a href=" javascript:window.__ovPwned=7"><text>y</text></a></svg>',
        '<svg xmlns="http://www.w3.org/2000/svg"><image href="x" onerror="window.__ovPwned=8"/><set attributeName="onmouseover" to="window.__ovPwned=9"/></svg>',
        '</svg><img src=x onerror="window.__ovPwned=10">',
        // What the quick look at the text must not wave through (it skips the walk when it sees
        // none of it): an entity-encoded script address, a prefixed script element, a handler
        // after a line break.
        '<svg xmlns="http://www.w3.org/2000/svg"><a href="&#106;avascript:window.__ovPwned=11"><text>z</text></a></svg>',
        '<svg xmlns="http://www.w3.org/2000/svg" xmlns:s="http://www.w3.org/2000/svg"><s:script>window.__ovPwned=12</s:script></svg>',
        '<svg xmlns="http://www.w3.org/2000/svg"><rect width="5" height="5"\nonclick="window.__ovPwned=13"/></svg>',
      ];
      const doc = G.docsById[G.activeTabId];
      const frame = stage.querySelector('.page');
      const live = [];
      for (const svg of hostile) {
        showRender(doc, frame, { ok: true, svg, rotation: 0, width_pt: 595, height_pt: 842, links: [] });
        const content = frame.querySelector('.content');
        // What is left could not run: no script, no embedded HTML, no handler, no script URL.
        for (const el of content.querySelectorAll('*')) {
          if (/^(script|foreignObject|iframe|object|embed)$/.test(el.localName)) live.push(el.localName);
          for (const a of el.attributes) {
            if (/^on/i.test(a.name) || /^\s*javascript:/i.test(a.value)) live.push(`${el.localName} ${a.name}`);
          }
        }
        // The images that stay load and fail ("x" is no image); their handlers, had any stayed,
        // would run before these listeners.
        const loads = [...content.querySelectorAll('image, img')].map((el) => new Promise((ok) => {
          el.addEventListener('load', ok);
          el.addEventListener('error', ok);
        }));
        frame.querySelectorAll('a').forEach((a) => a.dispatchEvent(new MouseEvent('click', { bubbles: true })));
        await Promise.all(loads);
      }
      // A script link's navigation would run as a task queued by its click.
      await new Promise((ok) => setTimeout(ok, 0));
      return { pwned: window.__ovPwned, live, text };
    });
    assert.equal(got.pwned, undefined);
    assert.deepEqual(got.live, []);
    assert.match(got.text, /<script>window.__ovPwned=1<\/script>/, 'the markup in the text stays text');
  } finally { await s.stop(); }
});

test('in English no Chinese text is left in the interface', { skip }, async () => {
  const s = await Session.start({ lang: 'en' });
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'mixed.pdf'));
    await s.settle();
    // Every dialog, menu and bar is shown so that their texts count too.
    const left = { out: await s.eval(chineseLeft) };
    Object.assign(left, await s.eval(() => ({ title: document.title, lang: document.documentElement.lang })));
    assert.deepEqual(left.out, []);
    assert.equal(left.lang, 'en');
    assert.ok(!/[\u4e00-\u9fff]/.test(left.title));
  } finally { await s.stop(); }
});
