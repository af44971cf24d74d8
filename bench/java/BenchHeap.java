import java.util.HashMap;

// The heap of the JVM agent's benchmark: a chain of CHAIN Object[2] and a
// HashMap<Integer,Integer> of MAP entries. A thread sleeps 1 ms at a time
// and prints "gap <ms>" for every gap over 50 ms it sees: the pauses the
// application notices. READY gets the process id once the heap is built.
// With GROW, GROW small objects a second join a static list (a leak).
//   BenchHeap CHAIN MAP READY [GROW]
public class BenchHeap {
    static Object[] head;
    static HashMap<Integer, Integer> map;
    static final java.util.ArrayList<Object> leak = new java.util.ArrayList<>();

    static final class Leaked {
        final long when = System.nanoTime();
        final Object[] payload = new Object[2];
    }

    public static void main(String[] args) throws Exception {
        int chain = Integer.parseInt(args[0]), entries = Integer.parseInt(args[1]);
        Object[] prev = null;
        for (int i = 0; i < chain; i++) {
            Object[] o = new Object[2];
            o[0] = prev;
            prev = o;
        }
        head = prev;
        map = new HashMap<>();
        for (int i = 0; i < entries; i++)
            map.put(i, i + 1000000);
        System.gc();
        java.nio.file.Files.writeString(java.nio.file.Path.of(args[2] + ".tmp"),
                Long.toString(ProcessHandle.current().pid()));
        new java.io.File(args[2] + ".tmp").renameTo(new java.io.File(args[2]));
        int grow = args.length > 3 ? Integer.parseInt(args[3]) : 0;
        long last = System.nanoTime(), added = 0, start = last;
        while (true) {
            Thread.sleep(1);
            long now = System.nanoTime();
            for (long due = grow * (now - start) / 1_000_000_000L; added < due; added++)
                leak.add(new Leaked());
            if (now - last > 50_000_000L) {
                System.out.println("gap " + (now - last) / 1_000_000);
                System.out.flush();
            }
            last = now;
        }
    }
}
