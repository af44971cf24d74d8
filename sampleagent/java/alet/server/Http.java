package alet.server;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.Socket;
import java.nio.charset.StandardCharsets;

/**
 * The little HTTP both sides speak: a first line, header lines, an empty
 * line and a body of Content-Length bytes. Bounded everywhere, since a
 * peer on the loopback interface is still only a peer.
 */
final class Http {
    static final int MAX_LINE = 8192;
    static final int MAX_HEADERS = 100;
    static final int MAX_BODY = 65536;

    final String firstLine;
    final String body;

    private Http(String firstLine, String body) {
        this.firstLine = firstLine;
        this.body = body;
    }

    /** The body's first line without its line end. */
    String bodyLine() {
        int end = body.indexOf('\n');
        String l = end < 0 ? body : body.substring(0, end);
        return l.endsWith("\r") ? l.substring(0, l.length() - 1) : l;
    }

    /** One message, or null when the peer closed before it was whole or broke a limit. */
    static Http read(InputStream in) throws IOException {
        String first = line(in);
        if (first == null)
            return null;
        int length = 0;
        for (int n = 0;; n++) {
            String h = line(in);
            if (h == null || n > MAX_HEADERS)
                return null;
            if (h.isEmpty())
                break;
            if (h.regionMatches(true, 0, "Content-Length:", 0, 15)) {
                try {
                    length = Integer.parseInt(h.substring(15).trim());
                } catch (NumberFormatException e) {
                    return null;
                }
                if (length < 0 || length > MAX_BODY)
                    return null;
            }
        }
        byte[] body = in.readNBytes(length);
        if (body.length != length)
            return null;
        return new Http(first, new String(body, StandardCharsets.ISO_8859_1));
    }

    private static String line(InputStream in) throws IOException {
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        for (;;) {
            int c = in.read();
            if (c < 0)
                return null;
            if (c == '\n')
                break;
            if (b.size() >= MAX_LINE)
                return null;
            b.write(c);
        }
        String s = b.toString(StandardCharsets.ISO_8859_1);
        return s.endsWith("\r") ? s.substring(0, s.length() - 1) : s;
    }

    /** A whole answer: status line, length, body. */
    static void answer(Socket s, String status, String body) throws IOException {
        byte[] b = body.getBytes(StandardCharsets.UTF_8);
        String head = "HTTP/1.0 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
                      + b.length + "\r\nConnection: close\r\n\r\n";
        OutputStream out = s.getOutputStream();
        out.write(head.getBytes(StandardCharsets.ISO_8859_1));
        out.write(b);
        out.flush();
    }

    /** A request of ours: a POST whose body is one line. */
    static byte[] post(String bodyLine) {
        String body = bodyLine + "\r\n";
        return ("POST /service/Control HTTP/1.0\r\nUser-Agent: TALVAgent\r\nContent-Type: text/plain\r\nContent-Length: "
                + body.length() + "\r\n\r\n" + body).getBytes(StandardCharsets.ISO_8859_1);
    }
}
