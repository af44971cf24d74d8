import java.io.FileWriter;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;

// Real leak shapes for the leak ranking's tests:
//   LeakShapes cache|strings|registry|threadlocal|global|vthreads READY_FILE SECONDS
// cache: a static HashMap that never evicts, filled from main's loop;
// strings: strings that grow only in a static ConcurrentHashMap while many
// more stay in a list built at start; registry: a static map of Items
// grows while many more Items stay in a list; threadlocal: a pooled
// thread's ThreadLocal list grows; global: entries grow in a list that
// only a JNI global reference holds; vthreads (JDK 21 and later): parked
// virtual threads grow in number, each holding a list of records in a
// local variable of its frame, and nothing else holds the records.
public class LeakShapes {
    static class Entry { final long[] data = new long[4]; }
    static class Item { final int n; Item(int n) { this.n = n; } }
    static class Record { final long[] data = new long[2]; }
    static final Map<Integer, Entry> CACHE = new HashMap<>();
    static final Map<String, String> NAMES = new ConcurrentHashMap<>();
    static final List<String> STABLE = new ArrayList<>();
    static final Map<Integer, Item> REGISTRY = new HashMap<>();
    static final List<Item> ITEMS = new ArrayList<>();
    static final ThreadLocal<List<Entry>> LOCAL = ThreadLocal.withInitial(ArrayList::new);

    // The native half (global mode): a JNI global reference to one object.
    static native void hold(Object o);
    static native Object held();

    @SuppressWarnings("unchecked")
    static void growHeld() {
        List<Entry> list = (List<Entry>) held();
        for (int i = 0; i < 50; i++)
            list.add(new Entry());
    }

    // A virtual thread (through reflection: the program is built for 17)
    // that keeps 500 records in its frame and parks for good.
    static void startParked() throws Exception {
        Runnable body = () -> {
            List<Record> mine = new ArrayList<>();
            for (int i = 0; i < 500; i++)
                mine.add(new Record());
            while (!mine.isEmpty())
                java.util.concurrent.locks.LockSupport.park();
        };
        Object builder = Thread.class.getMethod("ofVirtual").invoke(null);
        Class.forName("java.lang.Thread$Builder").getMethod("start", Runnable.class).invoke(builder, body);
    }

    public static void main(String[] args) throws Exception {
        String mode = args[0];
        if (mode.equals("global")) {
            System.load(System.getProperty("leakshapes.lib"));
            hold(new ArrayList<Entry>());
        }
        for (int i = 0; i < 50000; i++) {
            if (mode.equals("strings"))
                STABLE.add("stable-" + i);
            else if (mode.equals("registry"))
                ITEMS.add(new Item(i));
        }
        ExecutorService pool = Executors.newFixedThreadPool(1);
        try (FileWriter w = new FileWriter(args[1] + ".tmp")) {
            w.write(Long.toString(ProcessHandle.current().pid()));
        }
        new java.io.File(args[1] + ".tmp").renameTo(new java.io.File(args[1]));
        long end = System.currentTimeMillis() + 1000L * Integer.parseInt(args[2]);
        int n = 0;
        while (System.currentTimeMillis() < end) {
            for (int i = 0; i < 50; i++, n++) {
                switch (mode) {
                case "cache": CACHE.put(n, new Entry()); break;
                case "strings": NAMES.put("name-" + n, "value-" + n); break;
                case "registry": REGISTRY.put(n, new Item(n)); break;
                default: break;
                }
            }
            if (mode.equals("global"))
                growHeld();
            if (mode.equals("vthreads") && n % 500 == 0)
                startParked();
            if (mode.equals("threadlocal"))
                pool.submit(() -> { for (int i = 0; i < 50; i++) LOCAL.get().add(new Entry()); }).get();
            Thread.sleep(20);
        }
        pool.shutdown();
    }
}
