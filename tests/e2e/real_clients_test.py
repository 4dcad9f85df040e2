#!/usr/bin/env python3
"""Real clients against the running service: curl, Python's http.client, and
nginx as a TLS-terminating reverse proxy in front of it, with the committed
nginx configuration. Usage: real_clients_test.py BINARY SOURCE_DIR"""

import http.client
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ports import wait_port  # noqa: E402

BINARY, SOURCE = sys.argv[1], sys.argv[2]
AUTHORIZE_HOST = os.environ.get("AUTHORIZE_HOST", "accounts.spotify.com")
SITE_HOST = os.environ.get("SITE_HOST", "example.com")
# A client ID with "&" and a non-ASCII byte: inserted as it stands.
CLIENT_ID = "a&b\u00e9"
URL = (f"https://{AUTHORIZE_HOST}/authorize?response_type=code&client_id={CLIENT_ID}"
       f"&scope=user-top-read&redirect_uri=https://{SITE_HOST}/music/explore")
LOCATION = URL.replace("\u00e9", "%c3%a9")  # bytes 0x80 and above as %xx
PROXY_PORT = 9443


class RealClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="clients-")
        os.makedirs(f"{cls.scratch}/api")
        os.makedirs(f"{cls.scratch}/music/explore")
        with open(f"{cls.scratch}/music/explore/.env", "w") as f:
            f.write(f'SPOTIFY_CLIENT_ID="{CLIENT_ID}"\n')
        env = dict(os.environ)
        env.pop("SPOTIFY_CLIENT_ID", None)
        cls.server = subprocess.Popen([BINARY], cwd=f"{cls.scratch}/api", env=env)
        wait_port(9753, cls.server)

    @classmethod
    def tearDownClass(cls):
        cls.server.kill()
        cls.server.wait()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def curl(self, *args, allowed=(0,)):
        done = subprocess.run(["curl", "-s", *args], capture_output=True)
        self.assertIn(done.returncode, allowed, done.stderr)
        return done.stdout

    def test_curl_does_not_follow(self):
        # 47: curl met a redirect it was told not to follow.
        out = self.curl("-o", "/dev/null", "-L", "--max-redirs", "0", "-w", "%{http_code} %{redirect_url}",
                        "http://127.0.0.1:9753/", allowed=(47,))
        self.assertTrue(out.startswith(b"302 https://" + AUTHORIZE_HOST.encode() + b"/authorize?"), out)
        self.assertIn(b"client_id=a&b", out)

    def test_curl_head(self):
        out = self.curl("-I", "http://127.0.0.1:9753/")
        self.assertTrue(out.startswith(b"HTTP/1.1 302 Found\r\n"), out)
        self.assertIn(b"\r\nLocation: " + LOCATION.encode("latin-1") + b"\r\n", out)
        self.assertIn(b"\r\nContent-Type: text/html; charset=utf-8\r\n", out)

    def test_python_http_client(self):
        conn = http.client.HTTPConnection("127.0.0.1", 9753)
        for method in ("GET", "HEAD", "POST"):
            conn.request(method, "/music")
            response = conn.getresponse()
            body = response.read()
            self.assertEqual((response.status, response.reason), (302, "Found"))
            self.assertEqual(response.getheader("Location"), LOCATION)
            if method == "GET":
                self.assertEqual(body, ('<a href="' + URL.replace("&", "&amp;") + '">Found</a>.\n\n').encode())
            else:
                self.assertEqual(body, b"")
        conn.request("GET", "/a/../b?x=1")
        response = conn.getresponse()
        response.read()
        self.assertEqual((response.status, response.getheader("Location")), (301, "/b?x=1"))
        conn.close()

    def test_behind_nginx_with_tls(self):
        if shutil.which("nginx") is None:
            self.skipTest("nginx is not installed")
        d = tempfile.mkdtemp(prefix="proxy-")
        try:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                            "/CN=sign-in.example.com", "-keyout", f"{d}/key.pem", "-out", f"{d}/cert.pem"],
                           check=True, capture_output=True)
            with open(os.path.join(SOURCE, "packaging", "nginx", "authorize-redirect.conf")) as f:
                site = f.read()
            site = (site.replace("listen 443 ssl;", f"listen 127.0.0.1:{PROXY_PORT} ssl;")
                        .replace("/etc/ssl/certs/sign-in.example.com.pem", f"{d}/cert.pem")
                        .replace("/etc/ssl/private/sign-in.example.com.key", f"{d}/key.pem"))
            with open(f"{d}/nginx.conf", "w") as f:
                f.write(f"daemon off;\nmaster_process off;\npid {d}/nginx.pid;\nerror_log {d}/error.log;\n"
                        f"events {{}}\nhttp {{\naccess_log off;\nclient_body_temp_path {d};\n"
                        f"proxy_temp_path {d};\n{site}\n}}\n")
            nginx = subprocess.Popen(["nginx", "-p", d, "-c", f"{d}/nginx.conf"])
            try:
                wait_port(PROXY_PORT, nginx)
                context = ssl._create_unverified_context()
                conn = http.client.HTTPSConnection("127.0.0.1", PROXY_PORT, context=context)
                direct = http.client.HTTPConnection("127.0.0.1", 9753)
                for method, path in (("GET", "/"), ("HEAD", "/x"), ("GET", "//a?q=1")):
                    conn.request(method, path)
                    proxied = conn.getresponse()
                    proxied_body = proxied.read()
                    direct.request(method, path)
                    expected = direct.getresponse()
                    expected_body = expected.read()
                    self.assertEqual(proxied.status, expected.status, path)
                    self.assertEqual(proxied.getheader("Location"), expected.getheader("Location"), path)
                    self.assertEqual(proxied_body, expected_body, path)
                conn.close()
                direct.close()
            finally:
                nginx.kill()
                nginx.wait()
        finally:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
