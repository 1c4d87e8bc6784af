// The settings dialog against the real host: values shown from the state, the twelve keys sent,
// what the store keeps, and a language switch that re-translates the page and the native dialogs.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { Session, missing, closeBrowser, chineseLeft, dialogs } from './harness.mjs';

const skip = missing() || false;
after(closeBrowser);

const CONTROLS = ['cfgDisplayMode', 'cfgZoom', 'cfgTheme', 'cfgSideTab', 'cfgLanguage', 'cfgMaxFileSize', 'cfgInverseCmd',
  'cfgRememberFiles', 'cfgRememberState', 'cfgShowSidebar', 'cfgMangaR2L', 'cfgAutoReload'];
const shown = (s) => s.eval((ids) => ids.map((id) => {
  const el = document.getElementById(id);
  return el.type === 'checkbox' ? el.checked : el.value;
}), CONTROLS);

test('the controls show the stored settings, with their fallbacks', { skip }, async () => {
  const s = await Session.start({});
  try {
    await s.ready;
    const cases = [
      // config in the state, values of the twelve controls
      [{}, ['continuous', 'fit_width', 'normal', 'toc', 'zh', '512', '', true, true, false, true, true]],
      [{ default_display_mode: 'book_view', default_zoom: '125%', default_theme: 'sepia', sidebar_default_tab: 'favs',
        language: 'en', max_file_size_mb: 64, inverse_search_cmdline: 'code -g %f:%l', remember_opened_files: false,
        remember_state_per_document: false, show_sidebar_by_default: true, manga_right_to_left: false,
        auto_reload_changed_files: false },
        ['book', '125%', 'sepia', 'favs', 'en', '64', 'code -g %f:%l', false, false, true, false, false]],
      [{ default_display_mode: 'manga', language: '', show_sidebar_by_default: 'yes', remember_opened_files: 0 },
        ['manga', 'fit_width', 'normal', 'toc', 'zh', '512', '', true, true, false, true, true]],
    ];
    for (const [config, want] of cases) {
      await s.eval((c) => { G.appState.config = c; openSettings(); }, config);
      assert.deepEqual(await shown(s), want, JSON.stringify(config));
      await s.page.click('#cfgCancelBtn');
    }
    assert.equal(await s.eval(() => document.getElementById('settingsModal').classList.contains('open')), false);
    assert.deepEqual(s.calls('pdf.saveConfig'), [], '"取消" saves nothing');
  } finally { await s.stop(); }
});

test('"保存" sends all twelve keys, the size clamped; the store keeps them', { skip }, async () => {
  const s = await Session.start({});
  try {
    await s.ready;
    for (const [typed, sent] of [['5000', 2048], ['abc', 512], ['8', 16], ['300', 300]]) {
      await s.page.click('#btnMainMenu');
      await s.page.click('#mainMenuPop [data-act="settings"]');
      await s.page.selectOption('#cfgDisplayMode', 'facing');
      await s.page.selectOption('#cfgTheme', 'green');
      await s.page.selectOption('#cfgSideTab', 'thumbs');
      await s.page.fill('#cfgMaxFileSize', typed);
      await s.page.fill('#cfgInverseCmd', 'code -g "%f":%l');
      await s.page.setChecked('#cfgShowSidebar', true);
      await s.page.setChecked('#cfgAutoReload', false);
      await s.page.click('#cfgSaveBtn');
      await s.settle();
      assert.deepEqual(s.calls('pdf.saveConfig').at(-1).a, {
        default_display_mode: 'facing', default_zoom: 'fit_width', default_theme: 'green', sidebar_default_tab: 'thumbs',
        language: 'zh', max_file_size_mb: sent, inverse_search_cmdline: 'code -g "%f":%l', remember_opened_files: true,
        remember_state_per_document: true, show_sidebar_by_default: true, manga_right_to_left: true,
        auto_reload_changed_files: false,
      }, typed);
      assert.deepEqual(await s.eval(() => [document.getElementById('settingsModal').classList.contains('open'),
        document.getElementById('toastBox').textContent]), [false, '阅读设置已保存并生效']);
    }
    // The stored settings come back through "pdf.getState", and the dialog shows them.
    const config = await s.eval(() => invoke('pdf.getState', {}).then((st) => st.config));
    assert.equal(config.default_display_mode, 'facing');
    assert.equal(config.max_file_size_mb, 300);
    assert.equal(config.inverse_search_cmdline, 'code -g "%f":%l');
    assert.equal(config.auto_reload_changed_files, false);
    assert.equal(config.show_sidebar_by_default, true);
    await s.eval(() => refreshState().then(openSettings));
    await s.settle();
    assert.deepEqual(await shown(s), ['facing', 'fit_width', 'green', 'thumbs', 'zh', '300', 'code -g "%f":%l',
      true, true, true, true, false]);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('switching the language to English translates the page and the native dialog titles', { skip }, async () => {
  const s = await Session.start({});
  try {
    await s.ready;
    s.control('cancel');
    await s.eval(() => invoke('pdf.pickToolboxFile', {}));
    await s.settle();
    assert.equal(dialogs(s).at(-1).title, '选择要打开的文档');

    await s.eval(() => openSettings());
    await s.page.selectOption('#cfgLanguage', 'en');
    await s.page.click('#cfgSaveBtn');
    await s.settle();
    assert.equal(s.calls('pdf.saveConfig').at(-1).a.language, 'en');
    const page = await s.eval(() => ({ lang: document.documentElement.lang, title: document.title,
      heading: document.querySelector('#startPageView h2').textContent, toast: document.getElementById('toastBox').textContent }));
    assert.deepEqual(page, { lang: 'en', title: 'Orvane PDF', heading: 'Recent Documents', toast: 'Settings saved and applied' });
    // The dialogs drawn afterwards are in English too.
    await s.eval(() => { openToolbox('encrypt'); openSettings(); });
    assert.deepEqual(await s.eval(chineseLeft), []);

    s.control('cancel');
    await s.eval(() => invoke('pdf.pickToolboxFile', {}));
    await s.settle();
    assert.equal(dialogs(s).at(-1).title, 'Open Document');
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});
