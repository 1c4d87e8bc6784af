// The About dialog: its contents, the product pages, closing, and the update check, answered by
// the host from an override file (no network) and with answers given at the transport.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Session, missing, closeBrowser, answerInPage } from './harness.mjs';

const skip = missing() || false;
after(closeBrowser);

const aboutText = (s) => s.eval(() => {
  const m = document.getElementById('ovAboutModal');
  if (!m) return null;
  const q = (sel) => m.querySelector(sel)?.textContent ?? null;
  return {
    title: q('.ov-about-title'), name: q('.ov-about-name'), tagline: q('.ov-about-tagline'),
    features: [...m.querySelectorAll('.ov-about-feature')].map((f) => f.textContent),
    logo: m.querySelector('img.ov-about-logo')?.getAttribute('src') ?? null, badge: q('.ov-about-badge'),
    urls: [...m.querySelectorAll('.ov-about-url')].map((u) => u.textContent),
    status: q('.ov-about-status'), update: q('.ov-about-update-btn'), site: q('.ov-about-site-btn'),
  };
});
const opened = (s) => s.hostCalls.filter((c) => c.host === 'openExternalUrl').map((c) => c.url);

test('the dialog: logo, version, features, both product pages in language order; closing', { skip }, async () => {
  for (const lang of ['zh', 'en']) {
    const s = await Session.start({ lang });
    try {
      await s.ready;
      // The build's own addresses lie under the reserved ".invalid" name: no address and no site
      // button are shown, and nothing is opened.
      const built = await s.eval(() => G.appState);
      assert.match(built.official_url_zh, /\.invalid\//);
      await s.page.click('#btnAboutTop');
      assert.deepEqual((await aboutText(s)).urls, []);
      assert.equal(await s.eval(() => document.querySelector('.ov-about-site').hidden), true);
      await s.eval(() => { OV._openAboutSite(); OV.closeAboutModal(); });
      assert.deepEqual(opened(s), []);

      const st = await s.eval(() => {
        G.appState.official_url_zh = 'https://pdf.example/zh/';
        G.appState.official_url_en = 'https://pdf.example/en/';
        return G.appState;
      });
      await s.page.click('#btnAboutTop');
      const got = await aboutText(s);
      const zh = lang === 'zh';
      assert.equal(got.title, zh ? '关于 奥凡 PDF' : 'About Orvane PDF');
      assert.equal(got.name, `${zh ? '奥凡 PDF' : 'Orvane PDF'} v${st.app_version.replace(/^v/, '')}`);
      // The logo is the brand image's data, the one source that loads in the assembled page.
      assert.match(got.logo, /^data:image\/png;base64,/);
      assert.equal(got.badge, null);
      assert.equal(got.features.length, 3);
      assert.ok(got.features.every((f) => f.startsWith('• ')));
      assert.match(got.features[2], zh ? /全能 PDF 工具箱/ : /Built-in PDF Toolbox/);
      assert.deepEqual(got.urls, zh ? [st.official_url_zh, st.official_url_en] : [st.official_url_en, st.official_url_zh]);
      assert.equal(got.status, zh ? '点击右侧「检查更新」获取最新版本状态' : 'Click "Check for Updates" to see whether a newer version is available');
      assert.equal(got.site, zh ? '🌐 访问官网' : '🌐 Visit Website');
      await s.page.click('.ov-about-site-btn');
      await s.page.click('.ov-about-url >> nth=1');
      await s.settle();
      assert.deepEqual(opened(s), zh ? [st.official_url_zh, st.official_url_en] : [st.official_url_en, st.official_url_zh]);

      // Escape, the backdrop and "确定" close it; the main menu and OV.openAboutModal() open it.
      await s.page.keyboard.press('Escape');
      assert.equal(await aboutText(s), null);
      await s.page.click('#btnMainMenu');
      await s.page.click('#mainMenuPop [data-act="about"]');
      await s.page.mouse.click(5, 400);
      assert.equal(await aboutText(s), null);
      await s.eval(() => OV.openAboutModal());
      assert.match((await aboutText(s)).logo, /^data:image\/png;base64,/);
      await s.page.click('.ov-about-ok');
      assert.equal(await aboutText(s), null);
      assert.deepEqual(s.errors, []);
    } finally { await s.stop(); }
  }
});

test('only https addresses without blanks, "@" or backslashes are shown and opened', { skip }, async () => {
  const s = await Session.start({});
  try {
    await s.ready;
    const cases = [
      // Chinese page, English page, shown (Chinese first), opened by the site button
      ['https://a.example/zh/', 'https://a.example/en/', ['https://a.example/zh/', 'https://a.example/en/'], 'https://a.example/zh/'],
      ['http://a.example/zh/', 'https://a.example/en/', ['https://a.example/en/'], 'https://a.example/en/'],
      ['https://a.example/z h/', 'https://user@evil.example/', [], null],
      ['https://a.example\\zh', 'javascript:alert(1)', [], null],
      ['', 'https://a.example/en/', ['https://a.example/en/'], 'https://a.example/en/'],
      ['https://a.invalid/zh/', 'https://b.x.INVALID.:443/en', [], null],
      ['https://invalid/', 'https://a.example/en/', ['https://a.example/en/'], 'https://a.example/en/'],
      ['https://a.invalid.example/zh/', '', ['https://a.invalid.example/zh/'], 'https://a.invalid.example/zh/'],
    ];
    for (const [zh, en, urls, site] of cases) {
      await s.eval(([z, e]) => { G.appState.official_url_zh = z; G.appState.official_url_en = e; OV.openAboutModal(); }, [zh, en]);
      const got = await aboutText(s);
      assert.deepEqual(got.urls, urls, `${zh} ${en}`);
      const before = opened(s).length;
      await s.eval(() => { OV._openAboutSite(); document.querySelector('.ov-about-site-btn').click(); });
      await s.settle();
      assert.deepEqual(opened(s).slice(before), site ? [site, site] : [], `${zh} ${en}`);
      await s.eval(() => OV.closeAboutModal());
    }
  } finally { await s.stop(); }
});

test('update check by the native method, answered from the override file in the data folder', { skip }, async () => {
  const s = await Session.start({});
  try {
    await s.ready;
    const st = await s.eval(() => G.appState);
    const cur = st.app_version.replace(/^v/, '');
    const override = path.join(s.home, 'config', 'OVPDF', 'update_override.json');
    mkdirSync(path.dirname(override), { recursive: true });
    writeFileSync(override, JSON.stringify({ latest_version: 'V9.1.0', changelog: 'Faster <b>search</b>',
      download_url: `${st.official_url_zh.replace(/\/zh\/?$/, '')}/dl/ovpdf-9.1.0` }));
    await s.page.click('#btnAboutTop');
    const during = await s.eval(() => {
      const b = document.querySelector('.ov-about-update-btn');
      b.click();
      return [b.textContent, b.disabled, document.querySelector('.ov-about-status').textContent];
    });
    assert.deepEqual(during, ['⏳ 正在检查…', true, '正在连接官网检查更新...']);
    await s.settle();
    assert.deepEqual(s.calls('app.checkUpdate').map((m) => m.a), [{ app: 'ovpdf', appName: '奥凡 PDF',
      version: cur, dataDir: 'OVPDF', urlZh: st.official_url_zh, urlEn: st.official_url_en, lang: 'zh' }]);
    let got = await aboutText(s);
    assert.deepEqual([got.status, got.update], [`🎉 发现新版本 v9.1.0 (v${cur})Faster <b>search</b>`, '⬇️ 前往官网下载']);
    const before = opened(s).length;
    await s.page.click('.ov-about-update-btn');
    await s.settle();
    // The manifest's download address is on the update service's own host, so it is followed.
    assert.deepEqual(opened(s).slice(before), [`${st.official_url_zh.replace(/\/zh\/?$/, '')}/dl/ovpdf-9.1.0`]);
    await s.eval(() => OV.closeAboutModal());

    // The running version itself: up to date.
    writeFileSync(override, JSON.stringify({ version: cur }));
    await s.eval(() => OV.openAboutModal());
    await s.page.click('.ov-about-update-btn');
    await s.settle();
    got = await aboutText(s);
    assert.deepEqual([got.status, got.update], [`✓ 当前已是最新版本 (v${cur})，暂无更新。`, '🔄 检查更新']);
    assert.equal(await s.eval(() => document.querySelector('.ov-about-update-btn').disabled), false);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('update check replies answered at the transport: found, up to date, not checked', { skip }, async () => {
  const s = await Session.start({ init: answerInPage });
  try {
    await s.ready;
    const st = await s.eval(() => Object.assign(G.appState, { official_url_zh: 'https://pdf.example/zh/' }));
    const site = st.official_url_zh, cur = st.app_version.replace(/^v/, '');
    const found = { ok: true, checkedOk: true, hasUpdate: true, version: '9.0.0', latestVersion: 'v9.1.0', notes: 'Faster <b>search</b>' };
    const cases = [
      // reply, status text, button text, what the (download) button then opens
      [{ ...found, downloadUrl: 'https://dl.example/ovpdf-9.1.0' }, `🎉 发现新版本 v9.1.0 (v${cur})Faster <b>search</b>`, '⬇️ 前往官网下载', 'https://dl.example/ovpdf-9.1.0'],
      [{ ...found, latestVersion: '', downloadUrl: 'http://dl.example/ovpdf' }, `🎉 发现新版本 v9.0.0 (v${cur})Faster <b>search</b>`, '⬇️ 前往官网下载', site],
      [{ ok: true, checkedOk: true, hasUpdate: false }, `✓ 当前已是最新版本 (v${cur})，暂无更新。`, '🔄 检查更新', null],
      [{ ok: true, checkedOk: false, hasUpdate: false }, '检查更新失败，请稍后重试', '🔄 检查更新', null],
      ['not json', '检查更新失败，请稍后重试', '🔄 检查更新', null],
    ];
    for (const [reply, status, button, opens] of cases) {
      await s.eval((r) => { window.__ovAnswers = { 'app.checkUpdate': r }; OV.openAboutModal(); }, reply);
      await s.page.click('.ov-about-update-btn');
      await s.settle();
      const got = await aboutText(s);
      assert.deepEqual([got.status, got.update], [status, button], JSON.stringify(reply));
      const toast = await s.eval(() => document.getElementById('toast').textContent);
      if (opens) {
        assert.equal(toast, '发现新版本 v' + (reply.latestVersion || reply.version).replace(/^v/, ''));
        assert.equal(await s.eval(() => document.querySelector('.ov-about-notes b')), null, 'the notes are text');
        const before = opened(s).length;
        await s.page.click('.ov-about-update-btn');
        await s.settle();
        assert.deepEqual(opened(s).slice(before), [opens]);
      } else if (/最新/.test(status)) {
        assert.equal(toast, `当前已是最新版本 (v${cur})`);
      }
      await s.eval(() => OV.closeAboutModal());
    }
    assert.equal(s.calls('app.checkUpdate').length, cases.length);

    // Found, but no https download address and no product page (the build's are ".invalid"):
    // the button stays "check".
    await s.eval((r) => {
      G.appState.official_url_zh = 'https://orvane-pdf.invalid/zh/';
      window.__ovAnswers = { 'app.checkUpdate': r };
      OV.openAboutModal();
    }, { ...found, downloadUrl: 'http://dl.example/ovpdf' });
    await s.page.click('.ov-about-update-btn');
    await s.settle();
    const got = await aboutText(s);
    assert.deepEqual([got.status, got.update], [`🎉 发现新版本 v9.1.0 (v${cur})Faster <b>search</b>`, '🔄 检查更新']);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});
