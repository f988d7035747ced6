"""HTTP helpers for the server's black-box tests (standard library only)."""

import http.client
import json
import socket
import uuid
from urllib.parse import urlsplit


def _split(url):
    parts = urlsplit(url)
    return parts.hostname, parts.port


def request(url, method, path, body=None, headers=None, timeout=30):
    """One request on a fresh connection; returns (status, headers, body)."""
    host, port = _split(url)
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        reply = conn.getresponse()
        return reply.status, dict(reply.getheaders()), reply.read()
    finally:
        conn.close()


def post_json(url, path, value, raw=None, content_type="application/json"):
    body = raw if raw is not None else json.dumps(value).encode()
    status, headers, data = request(url, "POST", path, body, {"Content-Type": content_type})
    return status, headers, data


def reply_json(data):
    return json.loads(data.decode())


def multipart(fields=(), files=()):
    """Builds a multipart/form-data body. fields: (name, value); files:
    (name, filename, bytes). Parts are written in the order given."""
    boundary = "----brenlo" + uuid.uuid4().hex
    out = bytearray()
    for item in fields:
        if len(item) == 2:
            name, value = item
            out += f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n".encode()
            out += value.encode() if isinstance(value, str) else value
            out += b"\r\n"
        else:
            name, filename, content = item
            out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"; "
                    f"filename=\"{filename}\"\r\nContent-Type: application/zip\r\n\r\n").encode()
            out += content + b"\r\n"
    for name, filename, content in files:
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"; "
                f"filename=\"{filename}\"\r\nContent-Type: application/zip\r\n\r\n").encode()
        out += content + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return bytes(out), f"multipart/form-data; boundary={boundary}"


ARCHIVE = b"PK\x05\x06" + b"\x00" * 18  # an empty ZIP archive


def submit(url, token="tok", entry="main.py", archive=ARCHIVE, filename="project.zip", extra=(), path="/submit"):
    """Posts a submission; returns (status, parsed JSON body)."""
    fields = []
    if token is not None:
        fields.append(("token", token))
    if entry is not None:
        fields.append(("entry", entry))
    fields += list(extra)
    files = [("archive", filename, archive)] if archive is not None else []
    body, ctype = multipart(fields, files)
    status, _, data = request(url, "POST", path, body, {"Content-Type": ctype})
    return status, reply_json(data)


def get_task(url, token="tok"):
    status, _, data = post_json(url, "/get_task", {"token": token})
    return status, reply_json(data)


def post_line(url, task_id, line):
    status, _, data = post_json(url, f"/submit_output/{task_id}", {"line": line})
    return status, data


def upload_output(url, task_id, content, filename="output.zip", name="archive"):
    body, ctype = multipart(files=[(name, filename, content)])
    status, _, data = request(url, "POST", f"/submit_output_zip/{task_id}", body, {"Content-Type": ctype})
    return status, data


def open_stream(url, task_id, timeout=30):
    """A raw connection that has sent GET /stream/<id> and read the reply
    head; returns (socket, head bytes, rest bytes)."""
    host, port = _split(url)
    sock = socket.create_connection((host, port), timeout=timeout)
    sock.sendall(f"GET /stream/{task_id} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return sock, head, rest


def dechunk(data):
    """Decodes a complete chunked body; returns (payload, complete)."""
    out = b""
    while True:
        line, sep, data = data.partition(b"\r\n")
        if not sep:
            return out, False
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return out, True
        out += data[:size]
        data = data[size + 2:]
