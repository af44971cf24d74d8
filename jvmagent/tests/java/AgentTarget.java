import java.io.FileWriter;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

// The JVM the agent's tests talk to:
//   AgentTarget MARKERS list|cache|idle|threads|churn READY_FILE SECONDS
// It holds MARKERS instances of Marker, a class hierarchy whose fields
// hold instances of classes named after them, and, in list and cache
// modes, a leak: Leak objects added all the time to a list (or a map used
// as a cache) held by a static field, while another thread makes garbage.
// threads: 100 worker threads more, alive until READY_FILE.release
// appears; churn: the markers replaced by new ones all the time. READY_FILE
// gets the process id once all is set up; it ends after SECONDS.
public class AgentTarget {
    interface I0 { Object P = new P0(); }
    interface I1 extends I0 { Object X = new X1(); }
    interface I2 extends I0 { Object Y = new Y2(); }
    static class C1 implements I1 { static Object a = new A1(); Object b = new B1(); int pad = 7; }
    static class C2 extends C1 implements I2 { static Object q = new Q2(); long pad2 = 8; Object r = new R2(); }
    static class P0 {}
    static class X1 {}
    static class Y2 {}
    static class A1 {}
    static class B1 {}
    static class Q2 {}
    static class R2 {}
    static class Marker {}
    static class Leak { final byte[] payload = new byte[48]; }

    static final List<Leak> LEAKS = new ArrayList<>();
    static final Map<Integer, Leak> CACHE = new HashMap<>();
    static Marker[] markers;
    static C2 fixture;
    static volatile Object sink;

    // Away from main's frame, so that only the static fields hold the leak.
    static int grow(boolean cache, int n) {
        for (int i = 0; i < 50; i++, n++) {
            if (cache)
                CACHE.put(n, new Leak());
            else
                LEAKS.add(new Leak());
        }
        return n;
    }

    public static void main(String[] args) throws Exception {
        markers = new Marker[Integer.parseInt(args[0])];
        for (int i = 0; i < markers.length; i++)
            markers[i] = new Marker();
        fixture = new C2();
        sink = I0.P;
        sink = I1.X;
        sink = I2.Y;
        String mode = args[1];
        Thread churn = new Thread(() -> {
            while (true) {
                sink = new int[64];
                sink = new StringBuilder("garbage").append(System.nanoTime()).toString();
            }
        });
        churn.setDaemon(true);
        churn.start();
        if (mode.equals("threads")) {
            java.io.File release = new java.io.File(args[2] + ".release");
            for (int i = 0; i < 100; i++) {
                Thread t = new Thread(() -> {
                    Object[] mine = new Object[] { new Marker(), new int[16] };
                    while (!release.exists()) {
                        try { Thread.sleep(20); } catch (InterruptedException e) { return; }
                    }
                    sink = mine;
                }, "worker-" + i);
                t.setDaemon(true);
                t.start();
            }
        }
        if (mode.equals("churn")) {
            Thread replace = new Thread(() -> {
                java.util.Random r = new java.util.Random(1);
                while (true) {
                    for (int i = 0; i < 1000; i++)
                        markers[r.nextInt(markers.length)] = new Marker();
                    try { Thread.sleep(1); } catch (InterruptedException e) { return; }
                }
            });
            replace.setDaemon(true);
            replace.start();
        }
        try (FileWriter w = new FileWriter(args[2] + ".tmp")) {
            w.write(Long.toString(ProcessHandle.current().pid()));
        }
        new java.io.File(args[2] + ".tmp").renameTo(new java.io.File(args[2]));
        long end = System.currentTimeMillis() + 1000L * Integer.parseInt(args[3]);
        int n = 0;
        while (System.currentTimeMillis() < end) {
            if (mode.equals("list") || mode.equals("cache"))
                n = grow(mode.equals("cache"), n);
            Thread.sleep(20);
        }
    }
}
