// The page's small shared library: translation of the built-in Chinese texts, HTML escaping, a
// toast, byte counts for people and the About dialog with its update check. Everything hangs off
// the global OV.
(function (root) {
  'use strict';
  var i18n = { lang: 'auto', eff: 'zh', dict: {} };

  function bridge() {
    return root.velmor || root.ov || root.VWebView || null;
  }

  function invoke(method, payload) {
    var b = bridge();
    if (!b || typeof b.invoke !== 'function') return Promise.reject(new Error('bridge unavailable'));
    try {
      return Promise.resolve(b.invoke(method, payload || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  var patterns = null;  // [{re, en}] for the entries with "{i}", built on first use
  var chineseOf = {};   // English text -> its Chinese source, from every dictionary seen

  function english() { return i18n.lang !== 'zh' && i18n.eff !== 'zh'; }
  function own(map, key) { return Object.prototype.hasOwnProperty.call(map, key); }

  // A native message carries its values already filled in ("找不到文件: /a.pdf"): it matches the
  // entry "找不到文件: {0}", and each value, which may itself be a native message, is translated
  // in turn. Parts joined by "；" are translated one by one.
  function translateFilled(text, depth) {
    if (own(i18n.dict, text) && i18n.dict[text]) return i18n.dict[text];
    if (!/[\u3400-\u9fff]/.test(text) || depth > 3) return text;
    if (!patterns) {
      patterns = [];
      Object.keys(i18n.dict).forEach(function (key) {
        if (!/\{\d\}/.test(key) || typeof i18n.dict[key] !== 'string') return;
        var order = [];
        var source = key.replace(/[.*+?^$()|[\]\\]/g, '\\$&').replace(/\{(\d)\}/g, function (whole, n) {
          order.push(Number(n));
          return '([\\s\\S]+?)';
        }).replace(/[{}]/g, '\\$&');
        patterns.push({ re: new RegExp('^' + source + '$'), order: order, en: i18n.dict[key] });
      });
    }
    for (var i = 0; i < patterns.length; i++) {
      var m = patterns[i].re.exec(text);
      if (!m) continue;
      var values = [];
      patterns[i].order.forEach(function (n, k) { values[n] = translateFilled(m[k + 1], depth + 1); });
      return patterns[i].en.replace(/\{(\d)\}/g, function (whole, n) { return values[Number(n)]; });
    }
    if (text.indexOf('；') > 0) {
      return text.split('；').map(function (part) { return translateFilled(part, depth + 1); }).join('; ');
    }
    return text;
  }

  // The translation of a Chinese text, then "{i}" replaced by the i-th further argument. A text
  // without its own entry may be a native message with its values filled in.
  function T(zh) {
    var text = zh == null ? '' : String(zh);
    if (english()) {
      var hit = own(i18n.dict, text) ? i18n.dict[text] : '';
      if (typeof hit === 'string' && hit.length) text = hit;
      else if (arguments.length < 2) return translateFilled(text, 0);
    }
    var args = arguments;
    return text.replace(/\{(\d+)\}/g, function (whole, n) {
      var v = args[Number(n) + 1];
      return v == null ? '' : String(v);
    });
  }

  var ATTRS = ['placeholder', 'title', 'aria-label', 'data-tip'];

  // The text a node shows, back in Chinese: a text the page itself set with T() in English is
  // its own source otherwise, and would stay English after a switch to Chinese.
  function sourceOf(text) {
    var key = text.trim();
    return own(chineseOf, key) && !own(i18n.dict, key) ? text.replace(key, chineseOf[key]) : text;
  }

  // Translates the text nodes and attributes below rootEl. Each node remembers its source text;
  // a value the page changed since the last pass becomes the new source.
  function applyI18n(rootEl) {
    var start = rootEl || document.body;
    if (!start) return;
    var walker = document.createTreeWalker(start, NodeFilter.SHOW_TEXT, {
      acceptNode: function (node) {
        for (var p = node.parentNode; p && p !== start.parentNode; p = p.parentNode) {
          if (p.nodeType === 1 && p.hasAttribute('data-noi18n')) return NodeFilter.FILTER_REJECT;
          if (p.nodeType === 1 && (p.tagName === 'SCRIPT' || p.tagName === 'STYLE')) return NodeFilter.FILTER_REJECT;
        }
        return /\S/.test(node.nodeValue) ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_REJECT;
      }
    });
    var node;
    while ((node = walker.nextNode())) {
      if (node.__ovSrc === undefined || node.nodeValue !== node.__ovOut) node.__ovSrc = sourceOf(node.nodeValue);
      var key = node.__ovSrc.trim();
      var out = node.__ovSrc.replace(key, T(key));
      node.__ovOut = out;
      if (node.nodeValue !== out) node.nodeValue = out;
    }
    var els = start.querySelectorAll('*');
    for (var i = -1; i < els.length; i++) {
      var el = i < 0 ? start : els[i];
      if (el.nodeType !== 1 || el.closest('[data-noi18n]')) continue;
      for (var a = 0; a < ATTRS.length; a++) {
        var name = ATTRS[a];
        if (!el.hasAttribute(name)) continue;
        var store = '__ovAttr_' + name;
        var cur = el.getAttribute(name);
        if (el[store] === undefined || cur !== el[store + '_out']) el[store] = sourceOf(cur);
        var val = el[store].replace(el[store].trim(), T(el[store].trim()));
        el[store + '_out'] = val;
        if (cur !== val) el.setAttribute(name, val);
      }
      if (el.hasAttribute('data-i18n')) el.textContent = T(el.getAttribute('data-i18n'));
      if (el.hasAttribute('data-i18n-ph')) el.setAttribute('placeholder', T(el.getAttribute('data-i18n-ph')));
    }
  }

  // Asks the native side for the language state and translates the page.
  function loadI18n(binding, after) {
    var done = function (reply) {
      var state = reply;
      if (typeof state === 'string') {
        try { state = JSON.parse(state); } catch (e) { state = null; }
      }
      if (!state || typeof state !== 'object') state = { lang: 'auto', eff: 'zh', dict: {} };
      i18n = {
        lang: String(state.lang || 'auto'),
        eff: String(state.eff || 'zh'),
        dict: state.dict && typeof state.dict === 'object' ? state.dict : {}
      };
      patterns = null;
      Object.keys(i18n.dict).forEach(function (zh) {
        var en = i18n.dict[zh];
        if (typeof en === 'string' && en && !own(chineseOf, en)) chineseOf[en] = zh;
      });
      document.documentElement.lang = i18n.eff === 'en' ? 'en' : 'zh-Hans';
      applyI18n();
      if (typeof after === 'function') after();
    };
    return invoke(binding || 'app.i18n', {}).then(done, function () { done(null); });
  }

  function esc(s) {
    return String(s == null ? '' : s).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }

  var toastTimer = 0;
  function toast(msg, ms) {
    var el = document.getElementById('toast');
    if (!el) {
      el = document.createElement('div');
      el.id = 'toast';
      el.className = 'ov-toast';
      document.body.appendChild(el);
    }
    el.textContent = T(msg);
    el.classList.add('show');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { el.classList.remove('show'); }, ms === true ? 3600 : (ms || 2600));
  }

  function fmtSize(bytes) {
    var n = Number(bytes) || 0;
    var units = ['B', 'KB', 'MB', 'GB', 'TB'];
    var u = 0;
    while (n >= 1024 && u < units.length - 1) { n /= 1024; u++; }
    if (u === 0) return Math.round(n) + ' B';
    return (n < 10 ? n.toFixed(2) : n.toFixed(1)) + ' ' + units[u];
  }

  // ---- About dialog and update check ---------------------------------------------------------
  // Options: app, name, badge, version, dataDir, tagline, features (lines), urlZh, urlEn,
  // openUrl(url) (how an address is opened), decorate(root) (the page's own changes, run once the
  // dialog is built), build (sent with the update check when given). Without options the dialog
  // takes OV.aboutOptions (an object, or a function that returns one).
  var about = null;  // {root, opts, onKey}

  // An address is shown or opened only when it is https and carries no blank, "@" (no user part
  // that would disguise the host) or backslash, and its host is not under the reserved name
  // "invalid" (RFC 6761 section 6.4), which never resolves: a build that names no real site shows
  // no address rather than a link that cannot open.
  function safeSiteUrl(url) {
    var u = String(url == null ? '' : url);
    if (!/^https:\/\/[^\s@\\]+$/.test(u)) return '';
    var host = u.slice(8).split(/[\/?#]/)[0].replace(/:\d*$/, '').replace(/\.$/, '').toLowerCase();
    return host === 'invalid' || /\.invalid$/.test(host) ? '' : u;
  }

  function aboutSiteUrl(opts) {
    var zh = safeSiteUrl(opts.urlZh), en = safeSiteUrl(opts.urlEn);
    return i18n.eff === 'en' ? (en || zh) : (zh || en);
  }

  function openUrl(opts, url) {
    if (!url) return;
    if (typeof opts.openUrl === 'function') opts.openUrl(url);
    else if (root.open) root.open(url, '_blank', 'noopener');
  }

  function aboutButton(cls, icon, text) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = cls;
    setAboutButton(b, icon, text);
    return b;
  }
  function setAboutButton(b, icon, text) {
    b.textContent = '';
    var i = document.createElement('span');
    i.className = 'ov-about-icon';
    i.setAttribute('data-noi18n', '');
    i.textContent = icon;
    var t = document.createElement('span');
    t.textContent = T(text);
    b.appendChild(i);
    b.appendChild(document.createTextNode(' '));
    b.appendChild(t);
  }

  function closeAboutModal() {
    if (!about) return;
    document.removeEventListener('keydown', about.onKey, true);
    if (about.root.parentNode) about.root.parentNode.removeChild(about.root);
    about = null;
  }

  function openAboutModal(options) {
    var opts = options;
    if (!opts) opts = typeof OV.aboutOptions === 'function' ? OV.aboutOptions() : OV.aboutOptions;
    opts = opts || {};
    closeAboutModal();
    var name = String(opts.name || opts.app || '');
    var version = String(opts.version || '').replace(/^v/i, '');
    var mask = document.createElement('div');
    mask.id = 'ovAboutModal';
    mask.className = 'ov-about-mask open';
    var box = document.createElement('div');
    box.className = 'ov-about';
    mask.appendChild(box);
    function add(parent, tag, cls, text) {
      var el = document.createElement(tag);
      if (cls) el.className = cls;
      if (text != null) el.textContent = text;
      parent.appendChild(el);
      return el;
    }
    var head = add(box, 'div', 'ov-about-head', null);
    add(head, 'h3', 'ov-about-title', T('关于 {0}', name)).setAttribute('data-noi18n', '');
    var ident = add(box, 'div', 'ov-about-ident', null);
    add(ident, 'div', 'ov-about-badge', String(opts.badge || '')).setAttribute('data-noi18n', '');
    var who = add(ident, 'div', 'ov-about-who', null);
    add(who, 'div', 'ov-about-name', name + ' v' + version).setAttribute('data-noi18n', '');
    add(who, 'div', 'ov-about-tagline', String(opts.tagline || '')).setAttribute('data-noi18n', '');
    var feats = add(box, 'div', 'ov-about-features', null);
    feats.setAttribute('data-noi18n', '');
    (opts.features || []).forEach(function (f) { add(feats, 'div', 'ov-about-feature', '• ' + f); });

    var site = add(box, 'div', 'ov-about-section ov-about-site', null);
    add(site, 'div', 'ov-about-label', T('官方网站'));
    var siteRow = add(site, 'div', 'ov-about-row', null);
    var siteUrl = aboutSiteUrl(opts);
    var siteLinks = add(siteRow, 'div', 'ov-about-links', null);
    siteLinks.setAttribute('data-noi18n', '');
    if (siteUrl) add(siteLinks, 'div', 'ov-about-url', siteUrl);
    var siteBtn = aboutButton('ov-about-site-btn', '🌐', '访问官网');
    siteBtn.disabled = !siteUrl;
    site.hidden = !siteUrl;
    siteBtn.onclick = function () { OV._openAboutSite(); };
    siteRow.appendChild(siteBtn);

    var upd = add(box, 'div', 'ov-about-section ov-about-update', null);
    add(upd, 'div', 'ov-about-label', T('版本更新'));
    var updRow = add(upd, 'div', 'ov-about-row', null);
    var status = add(updRow, 'div', 'ov-about-status', T('点击右侧「检查更新」获取最新版本状态'));
    status.setAttribute('data-noi18n', '');
    var updBtn = aboutButton('ov-about-update-btn', '🔄', '检查更新');
    updBtn.onclick = function () { OV._checkAboutUpdate(); };
    updRow.appendChild(updBtn);

    var foot = add(box, 'div', 'ov-about-foot', null);
    var ok = add(foot, 'button', 'ov-about-ok', T('确定'));
    ok.type = 'button';
    ok.onclick = closeAboutModal;
    mask.addEventListener('click', function (e) { if (e.target === mask) closeAboutModal(); });
    var onKey = function (e) {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      closeAboutModal();
    };
    document.addEventListener('keydown', onKey, true);
    document.body.appendChild(mask);
    about = { root: mask, opts: opts, onKey: onKey, version: version, siteUrl: siteUrl, status: status,
      updateButton: updBtn, siteButton: siteBtn };
    if (typeof opts.decorate === 'function') opts.decorate(mask);
    return mask;
  }

  // Opens the product page in the interface language.
  function openAboutSite() {
    if (about) openUrl(about.opts, about.siteUrl);
  }

  // Asks the native side whether a newer version exists; resolves with the reply object, or
  // rejects when the call failed.
  function checkUpdate(options) {
    var opts = options || {};
    var args = {
      app: String(opts.app || ''),
      appName: String(opts.name || opts.appName || ''),
      version: String(opts.version || '').replace(/^v/i, ''),
      dataDir: String(opts.dataDir || ''),
      urlZh: String(opts.urlZh || ''),
      urlEn: String(opts.urlEn || ''),
      lang: i18n.eff === 'en' ? 'en' : 'zh'
    };
    if (opts.build != null) args.build = Number(opts.build) || 0;
    return invoke(opts.binding || 'app.checkUpdate', args).then(function (reply) {
      if (typeof reply === 'string') {
        try { reply = JSON.parse(reply); } catch (e) { reply = null; }
      }
      if (!reply || typeof reply !== 'object') throw new Error('bad reply');
      return reply;
    });
  }

  // The About dialog's update button: checking, then a found update, up to date, or a failure.
  function checkAboutUpdate() {
    var cur = about;
    if (!cur) return Promise.resolve();
    var btn = cur.updateButton, status = cur.status, current = cur.version;
    if (btn.__ovDownload) {
      openUrl(cur.opts, btn.__ovDownload);
      return Promise.resolve();
    }
    btn.disabled = true;
    setAboutButton(btn, '⏳', '正在检查…');
    status.textContent = T('正在连接官网检查更新...');
    var back = function () {
      btn.disabled = false;
      setAboutButton(btn, '🔄', '检查更新');
    };
    return checkUpdate(cur.opts).then(function (r) { return r; }, function () { return null; }).then(function (r) {
      if (about !== cur) return;
      status.textContent = '';
      if (r && r.hasUpdate) {
        var latest = String(r.latestVersion || r.version || '').replace(/^v/i, '');
        var line = document.createElement('div');
        line.className = 'ov-about-found';
        line.textContent = '🎉 ' + T('发现新版本') + ' v' + latest + ' (v' + current + ')';
        status.appendChild(line);
        if (r.notes) {
          var notes = document.createElement('div');
          notes.className = 'ov-about-notes';
          notes.textContent = String(r.notes);
          status.appendChild(notes);
        }
        var url = String(r.downloadUrl || '');
        // Without an https download address or a product page there is nothing to go to.
        btn.__ovDownload = url.indexOf('https://') === 0 ? url : cur.siteUrl;
        if (btn.__ovDownload) {
          btn.disabled = false;
          setAboutButton(btn, '⬇️', '前往官网下载');
        } else {
          back();
        }
        toast(T('发现新版本') + ' v' + latest);
      } else if (!r || r.checkedOk === false) {
        // No answer, or the service could not be reached: not the same as being up to date.
        status.textContent = T('检查更新失败，请稍后重试');
        back();
        toast('检查更新失败，请稍后重试');
      } else {
        status.textContent = T('✓ 当前已是最新版本 (v{0})，暂无更新。', current);
        back();
        toast(T('当前已是最新版本 (v{0})', current));
      }
    });
  }

  var OV = {
    T: T,
    applyI18n: applyI18n,
    loadI18n: loadI18n,
    esc: esc,
    toast: toast,
    fmtSize: fmtSize,
    invoke: invoke,
    checkUpdate: checkUpdate,
    openAboutModal: openAboutModal,
    safeSiteUrl: safeSiteUrl,
    closeAboutModal: closeAboutModal,
    _openAboutSite: openAboutSite,
    _checkAboutUpdate: checkAboutUpdate,
    aboutOptions: null
  };
  Object.defineProperty(OV, 'I18N', { get: function () { return i18n; }, enumerable: true });
  root.OV = OV;
})(window);
