#!/usr/bin/env python3
"""The update check end to end: ovpdf-bridge-host, unchanged, is sent "app.checkUpdate" on standard
input and fetches its manifest over HTTPS from a local server. Inside a private user, mount and
network namespace (unshare -rmn) the loopback interface is brought up, Python's http.server wrapped
in ssl listens on 127.0.0.1:443 with a throwaway CA and leaf, the CA replaces the system bundle and
a hosts file maps the service's hosts to 127.0.0.1 (both by bind mounts). Exits 77 when user
namespaces are refused. usage: update_check_test.py BRIDGE_HOST"""
import http.server, json, os, shutil, ssl, subprocess, sys, tempfile, threading, time

INNER = '--inside-namespace'
ORIGIN_HOST = 'orvane-pdf.invalid'
APP_HOST = 'ovpdf.orvane-pdf.invalid'
PREFIX = 'window.__velmorRecv(JSON.parse('


def outside(host):
    try:
        run = subprocess.run(['unshare', '-rmn', sys.executable, os.path.abspath(__file__), INNER, host])
    except FileNotFoundError:
        print('SKIPPED: unshare is missing')
        sys.exit(77)
    sys.exit(run.returncode)


def make_certificates(folder):
    def openssl(*args):
        subprocess.run(['openssl', *args], check=True, capture_output=True, cwd=folder)
    openssl('ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', 'ca.key')
    openssl('req', '-x509', '-new', '-key', 'ca.key', '-subj', '/CN=Update Test CA', '-days', '2',
            '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
            '-out', 'ca.pem')
    openssl('ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', 'leaf.key')
    openssl('req', '-new', '-key', 'leaf.key', '-subj', '/CN=' + ORIGIN_HOST, '-out', 'leaf.csr')
    with open(os.path.join(folder, 'leaf.ext'), 'w') as f:
        f.write('subjectAltName=DNS:%s,DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n'
                % (ORIGIN_HOST, APP_HOST))
    openssl('x509', '-req', '-in', 'leaf.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
            '-days', '1', '-extfile', 'leaf.ext', '-out', 'leaf.pem')


class Service:
    """The canned answer of the next requests, and every request seen: (host, path, headers)."""
    answer = (404, b'')
    delay = None  # an Event the handler waits on before answering (the slow case)
    seen = []


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def do_GET(self):
        Service.seen.append((self.headers.get('Host'), self.path, dict(self.headers.items()),
                             self.headers.get_all('User-Agent') or []))
        if Service.delay is not None:
            Service.delay.wait(6)
        status, body = Service.answer
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def ask(host, scratch, arguments, lang_env):
    """The result object of one "app.checkUpdate" answered by the bridge host."""
    env = dict(os.environ, HOME=scratch, XDG_DATA_HOME=os.path.join(scratch, 'data'),
               XDG_CONFIG_HOME=os.path.join(scratch, 'config'), XDG_CACHE_HOME=os.path.join(scratch, 'cache'),
               LANG=lang_env, LC_ALL='', LC_MESSAGES='')
    request = json.dumps({'t': 'req', 'id': 1, 'm': 'app.checkUpdate', 'a': arguments}) + '\n'
    run = subprocess.run([host], input=request.encode(), capture_output=True, env=env, timeout=120)
    if run.returncode != 0:
        sys.exit('bridge host failed: %d %s' % (run.returncode, run.stderr.decode(errors='replace')))
    for line in run.stdout.decode().splitlines():
        script = json.loads(line).get('script', '')
        if script.startswith(PREFIX) and script.endswith('))'):
            message = json.loads(json.loads(script[len(PREFIX):-2]))
            if message.get('id') == 1:
                assert message['t'] == 'res', message
                return message['r']
    sys.exit('no answer: ' + run.stdout.decode(errors='replace'))


def inside(host):
    subprocess.run(['ip', 'link', 'set', 'lo', 'up'], check=True)
    with tempfile.TemporaryDirectory() as folder:
        make_certificates(folder)
        hosts = os.path.join(folder, 'hosts')
        with open(hosts, 'w') as f:
            f.write('127.0.0.1 localhost %s %s\n' % (ORIGIN_HOST, APP_HOST))
        for source, target in ((os.path.join(folder, 'ca.pem'), '/etc/ssl/certs/ca-certificates.crt'),
                               (hosts, '/etc/hosts')):
            subprocess.run(['mount', '--bind', source, target], check=True)

        server = http.server.ThreadingHTTPServer(('127.0.0.1', 443), Handler)
        # The client drops the oversized and the slow answers while they are written.
        server.handle_error = lambda request, address: None
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(folder, 'leaf.pem'), os.path.join(folder, 'leaf.key'))
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()

        scratch = os.path.join(folder, 'home')
        for d in ('data', 'config', 'cache'):
            os.makedirs(os.path.join(scratch, d))
        page = {'app': 'ovpdf', 'appName': 'Orvane PDF', 'version': '2.0.1', 'dataDir': 'OVPDF',
                'urlZh': 'https://orvane-pdf.invalid/zh/', 'urlEn': 'https://ovpdf.orvane-pdf.invalid/', 'lang': 'zh'}
        site_zh = 'https://orvane-pdf.invalid/zh/'
        query = '/api/v1/update/check?app=ovpdf&version=2.0.1&build=20001'
        newer = json.dumps({'version': '2.2.0', 'build': 20200, 'download_url': 'https://orvane-pdf.invalid/dl/ovpdf-2.2.0',
                            'notes': 'n'}).encode()
        # (name, status, body, slow, expected: checkedOk hasUpdate latestVersion latestBuild downloadUrl)
        cases = [
            ('newer build', 200, newer, False, (True, True, '2.2.0', 20200, 'https://orvane-pdf.invalid/dl/ovpdf-2.2.0')),
            # A download address on another host than the service's is not followed: the site is shown.
            ('foreign download host', 200, b'{"version":"3.0.0","download_url":"https://dl.example/x"}', False,
             (True, True, '3.0.0', 30000, site_zh)),
            ('latest_version only', 200, b'{"latest_version":"V2.1.0"}', False, (True, True, '2.1.0', 20100, site_zh)),
            ('http download', 200, b'{"version":"3.0.0","download_url":"http://dl.example/x"}', False,
             (True, True, '3.0.0', 30000, site_zh)),
            ('not JSON', 200, b'<html>busy</html>', False, (True, False, '2.0.1', 20001, site_zh)),
            ('404', 404, b'{"version":"9.0.0"}', False, (False, False, '2.0.1', 20001, site_zh)),
            ('70 KB body', 200, b'{"notes":"' + b'x' * 70000 + b'"}', False, (False, False, '2.0.1', 20001, site_zh)),
            ('slower than the time-out', 200, newer, True, (False, False, '2.0.1', 20001, site_zh)),
        ]
        for name, status, body, slow, expected in cases:
            Service.answer = (status, body)
            Service.delay = threading.Event() if slow else None
            Service.seen = []
            reply = ask(host, scratch, page, 'zh_CN.UTF-8')
            if slow:
                Service.delay.set()
            got = (reply['checkedOk'], reply['hasUpdate'], reply['latestVersion'], reply['latestBuild'],
                   reply['downloadUrl'])
            assert got == expected, (name, got, expected)
            assert reply['checkUrl'] == 'https://' + ORIGIN_HOST + query, (name, reply['checkUrl'])
            assert len(Service.seen) == 1, (name, Service.seen)
            seen_host, path, headers, agents = Service.seen[0]
            assert (seen_host, path, agents) == (ORIGIN_HOST, query, ['Orvane PDF/2.0.1']), (name, Service.seen[0])
            assert headers.get('Accept') == 'application/json', (name, headers)

        # English: the English base; an agent with CR LF is refused by the client, which sends its
        # own, and no header is added.
        Service.answer = (200, b'{"version":"2.0.1"}')
        Service.delay = None
        Service.seen = []
        reply = ask(host, scratch, dict(page, lang='en', appName='X\r\nX-Injected: 1'), 'zh_CN.UTF-8')
        assert (reply['checkedOk'], reply['hasUpdate'], reply['siteUrl']) == (True, False, page['urlEn']), reply
        assert reply['checkUrl'] == 'https://' + APP_HOST + query, reply['checkUrl']
        seen_host, path, headers, agents = Service.seen[0]
        assert (seen_host, path) == (APP_HOST, query), Service.seen[0]
        assert agents == ['Velmor/1.0'], agents
        assert not any(k.lower() == 'x-injected' for k in headers), headers
        server.shutdown()
    print('ok')


if __name__ == '__main__':
    if len(sys.argv) == 3 and sys.argv[1] == INNER:
        inside(sys.argv[2])
    elif len(sys.argv) == 2:
        if subprocess.run(['unshare', '-rmn', 'true'], capture_output=True).returncode != 0:
            print('SKIPPED: user namespaces are refused (unshare -rmn)')
            sys.exit(77)
        outside(sys.argv[1])
    else:
        sys.exit(__doc__)
