package alet.server;

import java.io.IOException;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * The agent's stop command: StopCLI [-f | -notice] asks the service
 * daemon to stop the agent (TALVAgent-STOP with -f, TALVAgent-NOTICESTOP
 * with -notice, TALVAgent-SAFESTOP otherwise) and waits for its answer.
 *
 * Exit codes: 0 the agent stopped (TALVAgent-STOPPED); 1 the stop was
 * refused or failed (TALVAgent-FAILED); 2 the daemon is not reachable;
 * 3 the daemon's answer was missing or not understood; 4 bad arguments.
 */
public final class StopCLI {
    static final int STOPPED = 0;
    static final int REFUSED = 1;
    static final int UNREACHABLE = 2;
    static final int NO_ANSWER = 3;
    static final int USAGE = 4;
    // A safe stop waits for the agent's answer, which the daemon allows 30 s.
    static final int ANSWER_LIMIT_MS = 120000;

    public static void main(String[] args) {
        System.exit(run(args));
    }

    static int run(String[] args) {
        String request = "TALVAgent-SAFESTOP";
        if (args.length > 1) {
            System.err.println("usage: StopCLI [-f | -notice]");
            return USAGE;
        }
        if (args.length == 1) {
            if (args[0].equals("-f"))
                request = "TALVAgent-STOP";
            else if (args[0].equals("-notice"))
                request = "TALVAgent-NOTICESTOP";
            else {
                System.err.println("usage: StopCLI [-f | -notice]");
                return USAGE;
            }
        }
        String dir = System.getProperty("tovx.agent.dir", System.getProperty("user.dir"));
        Path agentDir = Paths.get(dir).toAbsolutePath().normalize();
        int port = Config.read(agentDir).agentPort;
        IOException last = null;
        for (String host : new String[] {"127.0.0.1", "::1"}) {
            Socket s = new Socket();
            try {
                s.connect(new InetSocketAddress(InetAddress.getByName(host), port), 5000);
            } catch (IOException e) {
                last = e;
                close(s);
                continue;
            }
            try {
                OutputStream out = s.getOutputStream();
                out.write(Http.post(request));
                out.flush();
                s.setSoTimeout(ANSWER_LIMIT_MS);
                Http answer = Http.read(s.getInputStream());
                String body = answer == null ? "" : answer.bodyLine();
                if (body.startsWith("TALVAgent-STOPPED")) {
                    System.out.println("The agent stopped.");
                    return STOPPED;
                }
                if (body.startsWith("TALVAgent-FAILED")) {
                    System.out.println("The agent did not stop (" + request + " refused).");
                    return REFUSED;
                }
                System.err.println("The service daemon gave no usable answer to " + request
                                   + (body.isEmpty() ? "." : ": " + body));
                return NO_ANSWER;
            } catch (IOException e) {
                System.err.println("The service daemon's answer to " + request + " did not arrive: " + e.getMessage());
                return NO_ANSWER;
            } finally {
                close(s);
            }
        }
        System.err.println("The service daemon is not reachable on port " + port + ": "
                           + (last == null ? "no address" : last.getMessage()));
        return UNREACHABLE;
    }

    private static void close(Socket s) {
        try {
            s.close();
        } catch (IOException e) {
            // nothing to do
        }
    }
}
