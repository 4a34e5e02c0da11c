# Renders a local page in WebKitGTK with a scripted stand-in for the desktop bridge and saves a PNG, so the pages
# can be looked at before the desktop program exists. Needs python3-gi, gir1.2-webkit2-4.1 and Xvfb:
#   xvfb-run -a /usr/bin/python3 render-page.py ASSETS "ormel-app://localhost/?scenario=pair" demo-bridge.js out.png 900
# Scenarios of demo-bridge.js: pair, consent, connected; add mode=connectionSettings for the editor.
import sys, os, json, mimetypes
import gi
gi.require_version('Gtk', '3.0'); gi.require_version('WebKit2', '4.1')
from gi.repository import Gtk, WebKit2, GLib, Gio
assets, url, script_file, out, width = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
csp = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: http: https:"
ctx = WebKit2.WebContext.get_default()
ctx.get_security_manager().register_uri_scheme_as_secure("ormel-app")
types = {'.js':'text/javascript','.css':'text/css','.html':'text/html','.woff2':'font/woff2','.png':'image/png','.webp':'image/webp','.svg':'image/svg+xml'}
def handler(req):
    path = req.get_path().lstrip('/') or 'index.html'
    f = os.path.join(assets, path)
    if not os.path.isfile(f): f = os.path.join(assets, 'index.html'); path='index.html'
    data = open(f,'rb').read()
    stream = Gio.MemoryInputStream.new_from_data(data)
    resp = WebKit2.URISchemeResponse.new(stream, len(data))
    ext = os.path.splitext(path)[1]
    resp.set_content_type(types.get(ext,'application/octet-stream'))
    if ext == '.html':
        from gi.repository import Soup
        h = Soup.MessageHeaders.new(Soup.MessageHeadersType.RESPONSE)
        h.append('Content-Security-Policy', csp)
        resp.set_http_headers(h)
    req.finish_with_response(resp)
ctx.register_uri_scheme("ormel-app", handler)
ucm = WebKit2.UserContentManager()
ucm.add_script(WebKit2.UserScript.new(open(script_file).read(), WebKit2.UserContentInjectedFrames.TOP_FRAME, WebKit2.UserScriptInjectionTime.START, None, None))
ucm.register_script_message_handler("log")
ucm.connect("script-message-received::log", lambda m, r: print("page:", r.get_js_value().to_string()))
view = WebKit2.WebView.new_with_user_content_manager(ucm)
win = Gtk.OffscreenWindow(); win.set_default_size(width, 900); win.add(view); win.show_all()
def done_snap(v, res):
    surf = v.get_snapshot_finish(res); surf.write_to_png(out); Gtk.main_quit()
def loaded(v, ev):
    if ev == WebKit2.LoadEvent.FINISHED:
        GLib.timeout_add(1200, lambda: (v.get_snapshot(WebKit2.SnapshotRegion.FULL_DOCUMENT, WebKit2.SnapshotOptions.NONE, None, done_snap), False)[1])
view.connect("load-changed", loaded)
view.load_uri(url)
GLib.timeout_add(15000, Gtk.main_quit)
Gtk.main()
