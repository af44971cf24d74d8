package alet.server;

import com.Zentrak.soft.Voxhelm.QRN.agent4.am.cnf.Win32Exception;
import com.Zentrak.soft.Voxhelm.QRN.agent4.am.cnf.Win32NativeUtil;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Properties;
import java.util.TreeMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The sample management agent. Started by the service daemon through
 * bin/Server.sh (Server.cmd), with the agent directory as its argument:
 *
 * - answers the daemon's requests on server.http.localPort (loopback):
 *   ACS-NOTICE and ACS-RESET are taken note of, ACS-STOP ends the agent,
 *   ACS-SAFESTOP and ACS-NOTICESTOP end it unless work is in progress,
 *   in which case they are refused (ACS-NG);
 * - announces its start to the daemon on server.agent.port;
 * - serves a status page on server.http.port (loopback): GET / gives the
 *   agent's version, installation directory (read from the registry
 *   through tovxregjni), up time and the requests it has seen; GET
 *   /work?seconds=N keeps a piece of work in progress for N seconds.
 */
public final class Agent {
    static final int READ_LIMIT_MS = 10000;
    static final int MAX_WORK_SECONDS = 3600;

    final Path agentDir;
    final Config config;
    final long startedNanos = System.nanoTime();
    final Map<String, Integer> seen = new TreeMap<>();
    final AtomicInteger work = new AtomicInteger();
    final ExecutorService pool = Executors.newFixedThreadPool(8, r -> {
        Thread t = new Thread(r, "agent-connection");
        t.setDaemon(true);
        return t;
    });
    String version = "unknown";
    String installDir;
    String installSource;

    Agent(Path agentDir) {
        this.agentDir = agentDir;
        this.config = Config.read(agentDir);
    }

    public static void main(String[] args) {
        Path dir = Paths.get(args.length > 0 ? args[0] : System.getProperty("user.dir")).toAbsolutePath().normalize();
        Path logs = dir.resolveSibling("bin").resolve("logs");
        if (Files.isDirectory(logs))
            Log.to(logs.resolve("tovxagent.log"));
        Agent a = new Agent(dir);
        System.exit(a.run());
    }

    int run() {
        findInstallation();
        Log.line("agent " + version + " starting in " + agentDir + " (process " + ProcessHandle.current().pid()
                 + "); installation " + installDir + " from " + installSource);
        List<ServerSocket> control = listen(config.localPort, "control");
        List<ServerSocket> status = listen(config.httpPort, "status");
        if (control.isEmpty() || status.isEmpty()) {
            Log.line("agent ends: a port could not be opened");
            return 2;
        }
        for (ServerSocket s : control)
            acceptLoop(s, this::control);
        for (ServerSocket s : status)
            acceptLoop(s, this::status);
        announce("TALVAgent-REMOTESTARTING");
        announce("TALVAgent-LOCALSTARTING");
        Log.line("agent ready: control port " + config.localPort + ", status port " + config.httpPort);
        for (;;) {
            try {
                Thread.sleep(Long.MAX_VALUE);
            } catch (InterruptedException e) {
                return 0;
            }
        }
    }

    /** The installation directory from the registry; the agent directory's parent when that fails. */
    void findInstallation() {
        Path parent = agentDir.getParent();
        try {
            Properties v = new Properties();
            try (var in = Files.newInputStream(parent.resolve("etc").resolve("amc_version.properties"))) {
                v.load(in);
            }
            version = v.getProperty("version.marketing", "?") + " (" + v.getProperty("version.technical", "?") + ")";
        } catch (IOException e) {
            version = "unknown (" + e.getMessage() + ")";
        }
        String top = "SOFTWARE\\ZENTRAK\\TovexAgent";
        try {
            int k = Win32NativeUtil.regOpenKey(Win32NativeUtil.HKEY_LOCAL_MACHINE, top);
            String sub;
            try {
                sub = Win32NativeUtil.getSubKeyNameAt(k, 0);
            } finally {
                Win32NativeUtil.regCloseKey(k);
            }
            String path = top + "\\" + sub + "\\PathName";
            int p = Win32NativeUtil.regOpenKey(Win32NativeUtil.HKEY_LOCAL_MACHINE, path);
            Object value;
            try {
                value = Win32NativeUtil.getValue(p, "Path00");
            } finally {
                Win32NativeUtil.regCloseKey(p);
            }
            if (!(value instanceof String))
                throw new Win32Exception("Path00 is not text", "RegQueryValueEx", 13);
            installDir = ((String) value).replace("\0", "");
            installSource = "the registry (HKLM\\" + path + ", Path00)";
        } catch (Win32Exception e) {
            installDir = String.valueOf(parent);
            installSource = "the agent directory: the registry answered " + e.getFunction() + " error " + e.getCode();
        } catch (LinkageError e) {
            installDir = String.valueOf(parent);
            installSource = "the agent directory: tovxregjni could not be loaded (" + e.getMessage() + ")";
        }
    }

    /** Loopback listeners on a port: IPv6 and IPv4, whichever the machine has. */
    static List<ServerSocket> listen(int port, String what) {
        List<ServerSocket> out = new ArrayList<>();
        for (String host : new String[] {"::1", "127.0.0.1"}) {
            try {
                ServerSocket s = new ServerSocket();
                s.setReuseAddress(true);
                s.bind(new InetSocketAddress(InetAddress.getByName(host), port), 50);
                out.add(s);
            } catch (IOException e) {
                Log.line(what + " port " + port + " on " + host + " not opened: " + e.getMessage());
            }
        }
        return out;
    }

    interface Handler { void handle(Socket s) throws IOException; }

    void acceptLoop(ServerSocket server, Handler h) {
        Thread t = new Thread(() -> {
            for (;;) {
                Socket s;
                try {
                    s = server.accept();
                } catch (IOException e) {
                    Log.line("accept on " + server.getLocalSocketAddress() + " failed: " + e.getMessage());
                    return;
                }
                pool.execute(() -> {
                    try (s) {
                        s.setSoTimeout(READ_LIMIT_MS);
                        h.handle(s);
                    } catch (IOException e) {
                        Log.line("connection from " + s.getRemoteSocketAddress() + ": " + e.getMessage());
                    }
                });
            }
        }, "agent-accept");
        t.setDaemon(true);
        t.start();
    }

    synchronized void count(String what) { seen.merge(what, 1, Integer::sum); }

    /** The daemon's requests. */
    void control(Socket s) throws IOException {
        Http m = Http.read(s.getInputStream());
        if (m == null) {
            Log.line("control: incomplete message from " + s.getRemoteSocketAddress());
            return;
        }
        String req = m.bodyLine();
        boolean ok;
        boolean end = false;
        switch (req) {
            case "ACS-NOTICE":
            case "ACS-RESET":
                ok = true;
                break;
            case "ACS-STOP":
                ok = end = true;
                break;
            case "ACS-SAFESTOP":
            case "ACS-NOTICESTOP":
                ok = end = work.get() == 0;
                break;
            default:
                ok = false;
                req = "unknown request";
        }
        count(req);
        String answer = ok ? "ACS-OK" : "ACS-NG";
        String why = !ok && work.get() > 0 ? " (work in progress: " + work.get() + ")" : "";
        Log.line(req + " from the daemon: " + answer + why);
        Http.answer(s, "200 OK", answer + "\r\n");
        if (end) {
            s.shutdownOutput();
            Log.line("agent ends after " + req);
            System.exit(0);
        }
    }

    /** The status page and the work requests. */
    void status(Socket s) throws IOException {
        Http m = Http.read(s.getInputStream());
        if (m == null)
            return;
        String[] parts = m.firstLine.split(" ");
        String path = parts.length > 1 ? parts[1] : "";
        if (path.equals("/") || path.equals("/status")) {
            count("status page");
            Http.answer(s, "200 OK", page());
        } else if (path.startsWith("/work")) {
            int seconds = 10;
            int q = path.indexOf("seconds=");
            try {
                if (q >= 0)
                    seconds = Integer.parseInt(path.substring(q + 8));
            } catch (NumberFormatException e) {
                seconds = -1;
            }
            if (seconds < 1 || seconds > MAX_WORK_SECONDS) {
                Http.answer(s, "400 Bad Request", "seconds must be 1 to " + MAX_WORK_SECONDS + "\n");
                return;
            }
            count("work");
            startWork(seconds);
            Http.answer(s, "200 OK", "work started: " + seconds + " s\n");
        } else {
            Http.answer(s, "404 Not Found", "no such page: " + path + "\n");
        }
    }

    void startWork(int seconds) {
        work.incrementAndGet();
        Log.line("work started for " + seconds + " s");
        Thread t = new Thread(() -> {
            try {
                Thread.sleep(seconds * 1000L);
            } catch (InterruptedException e) {
                // ends early
            }
            work.decrementAndGet();
            Log.line("work done");
        }, "agent-work");
        t.setDaemon(true);
        t.start();
    }

    synchronized String page() {
        StringBuilder b = new StringBuilder();
        b.append("agent: tovx sample agent ").append(version).append('\n');
        b.append("installation: ").append(installDir).append('\n');
        b.append("installation read from: ").append(installSource).append('\n');
        b.append("process: ").append(ProcessHandle.current().pid()).append('\n');
        b.append("up: ").append((System.nanoTime() - startedNanos) / 1000000000L).append(" s\n");
        b.append("work in progress: ").append(work.get()).append('\n');
        for (Map.Entry<String, Integer> e : seen.entrySet())
            b.append("seen: ").append(e.getKey()).append(' ').append(e.getValue()).append('\n');
        return b.toString();
    }

    /** One start announcement to the daemon; the daemon answers nothing and closes. */
    void announce(String what) {
        for (String host : new String[] {"127.0.0.1", "::1"}) {
            try (Socket s = new Socket()) {
                s.connect(new InetSocketAddress(InetAddress.getByName(host), config.agentPort), 5000);
                OutputStream out = s.getOutputStream();
                out.write(Http.post(what));
                out.flush();
                s.shutdownOutput();
                s.setSoTimeout(5000);
                s.getInputStream().read();
                Log.line(what + " sent to the daemon at " + host + " port " + config.agentPort);
                return;
            } catch (IOException e) {
                Log.line(what + " not sent to " + host + " port " + config.agentPort + ": " + e.getMessage());
            }
        }
    }
}
