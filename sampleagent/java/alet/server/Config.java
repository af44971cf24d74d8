package alet.server;

import java.io.BufferedReader;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The agent's ports from config/server.properties, read with the daemon's
 * rules, so that both always agree: text after "#" is a comment, blanks
 * and tabs anywhere are dropped, keys match case-sensitively at the start
 * of a line, the last occurrence wins, and a port that is not a whole
 * number from 1 to 65535 takes its default.
 */
final class Config {
    static final String AGENT_PORT = "server.agent.port";
    static final String HTTP_PORT = "server.http.port";
    static final String LOCAL_PORT = "server.http.localPort";

    final int agentPort;
    final int httpPort;
    final int localPort;

    private Config(Map<String, String> v) {
        agentPort = port(v.get(AGENT_PORT), 24041);
        httpPort = port(v.get(HTTP_PORT), 24042);
        localPort = port(v.get(LOCAL_PORT), 24043);
    }

    /** The configuration below an agent directory; defaults when the file is missing. */
    static Config read(Path agentDir) {
        Map<String, String> v = new HashMap<>();
        Path file = agentDir.resolve("config").resolve("server.properties");
        try (BufferedReader r = Files.newBufferedReader(file, StandardCharsets.ISO_8859_1)) {
            String line;
            while ((line = r.readLine()) != null) {
                int hash = line.indexOf('#');
                if (hash >= 0)
                    line = line.substring(0, hash);
                line = line.replace(" ", "").replace("\t", "");
                for (String key : new String[] {AGENT_PORT, HTTP_PORT, LOCAL_PORT}) {
                    if (line.startsWith(key + "="))
                        v.put(key, line.substring(key.length() + 1));
                }
            }
        } catch (IOException e) {
            Log.line("configuration " + file + " not read (" + e + "); default ports");
        }
        return new Config(v);
    }

    private static final Pattern LEADING = Pattern.compile("^[+-]?\\d+");
    private static final Pattern NUMBER = Pattern.compile("^[+-]?(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?");

    /**
     * The port as the daemon takes it: the leading integer reduced to 16
     * bits, kept only when the text read as a decimal number (fraction and
     * exponent included) is that same value; so "24041abc" is 24041 while
     * "1e3", "80.5", "99999" and "0" give the default.
     */
    static int port(String text, int dflt) {
        if (text == null || text.isEmpty())
            return dflt;
        if (text.length() > 31)
            text = text.substring(0, 31);
        Matcher lead = LEADING.matcher(text);
        Matcher num = NUMBER.matcher(text);
        if (!lead.find() || !num.find())
            return dflt;
        String digits = lead.group();
        long n = 0;
        for (char c : digits.toCharArray())
            if (Character.isDigit(c))
                n = Math.min(n * 10 + (c - '0'), 1L << 40);
        if (digits.startsWith("-"))
            n = -n;
        int port = (int) (n & 0xffff);
        if (port == 0 || Double.parseDouble(num.group()) != port)
            return dflt;
        return port;
    }
}
