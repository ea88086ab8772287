// The page's own style sheet and script, written into every view inside
// blocks that carry the view's nonce (the page's content-security policy
// allows nothing else, and no inline style attributes).
#ifndef PELLIX_TRAYUI_ASSETS_H_
#define PELLIX_TRAYUI_ASSETS_H_

namespace pellix::trayui::detail {

// Styles the page and keeps it current, as two string constants that meet in the markup: the
// script finds header, sections and `.flash` by selectors, so renaming those means changing both.
// Colours are variables on `:root`, dark by default; the light block redefines each one, so a new
// colour needs a value in both. Widths come in steps of five, `.w0` to `.w100`, because inline
// styles are barred: 42% has no class, and a `.bar` span without a width fills the whole bar. In
// the script, `busy` stops overlapping fetches, while `pressing` is checked only after the reply
// arrives, just before swapping.
inline constexpr char kPageStyle[] = R"css(
:root{--bg:#0e1116;--panel:#161a22;--raise:#1d222c;--line:#2a303c;--text:#e7eaf0;--dim:#98a1b1;
--accent:#5ea8ff;--accent-ink:#06121f;--warn:#f2a93b;--warn-ink:#1d1200;--warn-bg:#2b2112;
--calm:#57c4a5;--calm-bg:#12241f;
--flash:#1b2b42;--radius:12px;color-scheme:dark}
@media (prefers-color-scheme: light){:root{--bg:#f3f5f8;--panel:#fff;--raise:#f6f7f9;--line:#e1e5eb;
--text:#1a1e25;--dim:#5d6675;--accent:#1d6ad8;--accent-ink:#fff;--warn:#a75400;--warn-ink:#fff;
--warn-bg:#fff4e5;
--calm:#137a5e;--calm-bg:#e8f6f1;--flash:#e6f0fd;color-scheme:light}}
*{box-sizing:border-box}
html{background:var(--bg)}
body{margin:0;color:var(--text);font:16px/1.55 system-ui,-apple-system,"Segoe UI",Roboto,
"Noto Sans",
"Helvetica Neue",Arial,sans-serif;-webkit-font-smoothing:antialiased}
main{max-width:760px;margin:0 auto;padding:28px 20px 40px}
h1{font-size:1.6rem;margin:0;letter-spacing:-.01em}
h2{font-size:1.15rem;margin:0 0 14px}
h3{font-size:1rem;margin:20px 0 8px}
.box h3{margin:0 0 6px}
p{margin:0 0 10px}
a{color:var(--accent)}
.dim{color:var(--dim)}
.top{margin-bottom:18px}
.brand{display:flex;align-items:center;gap:14px;margin-bottom:8px}
.badge{display:inline-block;padding:3px 12px;border-radius:999px;font-size:.85rem;font-weight:600;
background:var(--accent);color:var(--accent-ink)}
.badge.st-attention,.badge.st-update_required{background:var(--warn);color:var(--warn-ink)}
.badge.st-offline,.badge.st-signed_out,.badge.st-paused{background:var(--raise);color:var(--dim);
border:1px solid var(--line)}
.msg{font-size:1.12rem;margin:0 0 2px}
.who{font-size:.92rem;overflow-wrap:anywhere}
nav{display:flex;flex-wrap:wrap;gap:6px;margin:14px 0 4px}
nav a{text-decoration:none;color:var(--text);padding:5px 12px;border-radius:999px;
background:var(--panel);border:1px solid var(--line);font-size:.92rem}
nav a:hover{border-color:var(--accent)}
.flash{margin-top:14px;padding:10px 14px;border-radius:var(--radius);background:var(--flash);
border:1px solid var(--accent)}
.panel .flash{margin:0 0 14px}
.panel{background:var(--panel);border:1px solid var(--line);border-radius:var(--radius);
padding:18px 20px;margin:0 0 16px;scroll-margin-top:12px}
.panel:target{outline:2px solid var(--accent);outline-offset:2px}
.box{border-radius:10px;padding:12px 16px;margin:0 0 14px;border:1px solid var(--line);
border-left-width:4px}
.box ul{margin:6px 0 4px;padding-left:20px}
.box li{margin:3px 0}
.box.serious{border-color:var(--warn);background:var(--warn-bg)}
.box.calm{border-color:var(--calm);background:var(--calm-bg)}
.box.holds{border-color:var(--warn)}
.big{font-size:1.08rem;font-weight:600}
.go{margin:8px 0 0}
form{margin:0}
form.row{display:flex;flex-wrap:wrap;gap:8px;margin:12px 0 4px}
button{font:inherit;font-size:.95rem;padding:7px 16px;border-radius:8px;cursor:pointer;
background:var(--raise);color:var(--text);border:1px solid var(--line)}
button:hover{border-color:var(--accent)}
button:focus-visible,input:focus-visible,a:focus-visible{outline:2px solid var(--accent);
outline-offset:2px}
button.primary{background:var(--accent);color:var(--accent-ink);border-color:var(--accent);
font-weight:600}
button:disabled{opacity:.45;cursor:default;border-color:var(--line)}
button.small{font-size:.85rem;padding:4px 12px}
table{width:100%;border-collapse:collapse;font-size:.95rem}
th,td{text-align:left;padding:7px 8px;border-bottom:1px solid var(--line);vertical-align:top}
thead th{font-size:.8rem;text-transform:uppercase;letter-spacing:.04em;color:var(--dim);
font-weight:600}
tr.group th{background:var(--raise);font-size:.88rem;font-weight:600}
.path{overflow-wrap:anywhere}
.when,.size{white-space:nowrap;width:1%}
.size{text-align:right}
.where th{width:40%;font-weight:500;color:var(--dim)}
.empty{color:var(--dim);margin:0}
.note{font-size:.92rem}
.way{font-weight:600}
.prog{width:38%}
.moving{margin-bottom:12px}
table.problems td.path{width:40%}
.bar{height:6px;border-radius:3px;background:var(--line);margin-top:6px;overflow:hidden}
.bar span{display:block;height:100%;background:var(--accent)}
ul.folders{list-style:none;margin:6px 0 0;padding:0}
ul.folders li{border-bottom:1px solid var(--line)}
ul.folders li:last-child{border-bottom:0}
form.folder{display:flex;align-items:center;gap:10px;padding:7px 0}
form.folder .path{flex:1}
.tick{display:inline-flex;width:20px;height:20px;border-radius:5px;border:1.5px solid var(--line);
align-items:center;justify-content:center;font-size:.8rem;font-weight:700}
li.on .tick{background:var(--accent);border-color:var(--accent);color:var(--accent-ink)}
li.off .path{color:var(--dim)}
form.root{display:flex;gap:8px;flex-wrap:wrap}
form.root input{flex:1;min-width:240px;font:inherit;font-size:.95rem;padding:7px 10px;
border-radius:8px;border:1px solid var(--line);background:var(--bg);color:var(--text)}
.links a{text-decoration:none}
footer{text-align:center;font-size:.85rem;margin-top:22px}
@media (max-width: 560px){main{padding:16px 10px 28px}.panel{padding:14px}
table.problems thead{display:none}
table.problems tr,table.problems td,table.problems th{display:block;width:auto}
table.problems td.path{width:auto;border-bottom:0;padding-bottom:0;font-weight:600}
table.activity tr{display:grid;grid-template-columns:3.6em 1fr auto;
grid-template-areas:"when act size" ". path path";border-bottom:1px solid var(--line)}
table.activity td{border-bottom:0;width:auto;padding:3px 6px}
table.activity td.when{grid-area:when}table.activity td.act{grid-area:act}
table.activity td.size{grid-area:size}table.activity td.path{grid-area:path;padding-bottom:8px}
.prog{width:45%}}
.w0{width:0}.w5{width:5%}.w10{width:10%}.w15{width:15%}.w20{width:20%}.w25{width:25%}
.w30{width:30%}.w35{width:35%}.w40{width:40%}.w45{width:45%}.w50{width:50%}.w55{width:55%}
.w60{width:60%}.w65{width:65%}.w70{width:70%}.w75{width:75%}.w80{width:80%}.w85{width:85%}
.w90{width:90%}.w95{width:95%}.w100{width:100%}
)css";

// Buttons that carry a question ask it first. Every seven seconds, while
// the page is in view, the script fetches the page again from its own
// address and swaps in the new header and sections, so the figures follow
// the tray without a reload: the scroll position and keyboard focus stay,
// a section where the user is typing (or has typed) is left alone, and a
// message from the last action stays until the next page load. A page that
// is no longer connected is loaded again to say so.
inline constexpr char kPageScript[] = R"js(
(function () {
  document.addEventListener('submit', function (e) {
    var b = e.submitter;
    var q = b && b.getAttribute('data-confirm');
    if (q && !window.confirm(q)) e.preventDefault();
  });
  var busy = false;
  var refreshes = 0;
  // A button swapped out between pressing and letting go would never see
  // its click, so nothing is swapped while a pointer is down.
  var pressing = false;
  document.addEventListener('pointerdown', function () { pressing = true; }, true);
  function released() { setTimeout(function () { pressing = false; }, 0); }
  document.addEventListener('pointerup', released, true);
  document.addEventListener('pointercancel', released, true);
  function typing(el) {
    var a = document.activeElement;
    if (a && el.contains(a) && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA' ||
                                a.tagName === 'SELECT')) return true;
    var fields = el.querySelectorAll('input:not([type=hidden]), textarea');
    for (var i = 0; i < fields.length; i++) {
      if (fields[i].value !== fields[i].defaultValue) return true;
    }
    return false;
  }
  // What identifies a button or link across refreshes: a link's address,
  // a button's action and, in the folder list, its folder.
  function key(el) {
    if (el && el.tagName === 'A') return 'a\u0000' + el.getAttribute('href');
    if (!el || el.tagName !== 'BUTTON') return null;
    var f = el.form && el.form.querySelector('input[name=folder]');
    return el.value + '\u0000' + (f ? f.value : '');
  }
  function swap(old, fresh) {
    var flash = old.querySelector('.flash');
    if (flash && !fresh.querySelector('.flash')) {
      if (fresh.tagName === 'HEADER') fresh.appendChild(flash);
      else fresh.firstElementChild.after(flash);
    }
    var focused = old.contains(document.activeElement) ? key(document.activeElement) : null;
    old.replaceWith(fresh);
    if (focused === null) return;
    var buttons = fresh.querySelectorAll('button');
    for (var i = 0; i < buttons.length; i++) {
      if (key(buttons[i]) === focused) {
        buttons[i].focus({preventScroll: true});
        return;
      }
    }
  }
  function refresh() {
    if (busy || document.hidden) return;
    busy = true;
    var u = new URL(location.href);
    u.hash = '';
    u.searchParams.set('refresh', '1');
    fetch(u.href, {cache: 'no-store', credentials: 'omit', redirect: 'error'}).then(function (r) {
      if (r.status === 401) {
        location.reload();
        return null;
      }
      return r.ok ? r.text() : null;
    }).then(function (text) {
      if (text === null || pressing) return;
      var doc = new DOMParser().parseFromString(text, 'text/html');
      var parts = document.querySelectorAll('main > header, main > section');
      for (var i = 0; i < parts.length; i++) {
        var old = parts[i];
        var fresh = old.id ? doc.getElementById(old.id) : doc.querySelector('main > header');
        if (!fresh || typing(old)) continue;
        swap(old, document.adoptNode(fresh));
      }
      refreshes++;
      document.documentElement.setAttribute('data-refreshes', String(refreshes));
    }).catch(function () {}).finally(function () { busy = false; });
  }
  setInterval(refresh, 7000);
})();
)js";

}  // namespace pellix::trayui::detail

#endif  // PELLIX_TRAYUI_ASSETS_H_
