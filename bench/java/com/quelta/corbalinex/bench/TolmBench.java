package com.quelta.corbalinex.bench;

import com.quelta.corbalinex.common.PriviledgedProc;
import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.io.RandomAccessFile;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.LockSupport;

/**
 * Benchmarks of PriviledgedProc against the floor of the design (Floor: a
 * service and client of their own, doing only the work the design
 * requires) and against what the app would pay without privilege (File,
 * Files), A and B interleaved call by call in one run. Every figure is the
 * median of its rounds with the first and third quartiles beside it; every
 * ratio is the median (and quartiles) of the per-round ratios. Beside each
 * figure, the CPU time per call of tolmd and of the floor's service, from
 * their /proc/PID/stat around the figure's calls.
 *
 * <pre>
 *   TolmBench ROOT OUT [SECTION,...]
 *     ROOT is served by tolmd and by floord and prepared by bench.sh;
 *     -Dtolm.floor.socket, -Dtolm.tolmd.pid, -Dtolm.floord.pid and
 *     -Dtolm.clk_tck (ticks per second) say where and who they are
 *   TolmBench --first-call ROOT
 *     one fresh process's first calls, printed for the first section
 *   TolmBench --worker ROOT WINDOW_MS WINDOWS TREE TREES
 *     one process of the processes section, of tree TREE (0 this one, 1
 *     the base) of TREES: warms up, prints "ready", reads the start
 *     (System.nanoTime) from its standard input
 * </pre>
 *
 * OUT gets one row per figure: name, median, unit, q1, q3 (tab-separated),
 * each name led by -Dtolm.bench.prefix (empty by default). With
 * -Dtolm.bench.quick=true the sections run fewer rounds and sizes, for A/B
 * checks. With -Dtolm.base.library.path and -Dtolm.base.binder.dir (another
 * tree's libtolm_jni and the registry of its tolmd), the processes section
 * runs that tree's workers too, beside this one's, taking the windows in
 * turns with them, as rows base.*
 * (-Dtolm.base.tolmd.pid is its tolmd). With -Dtolm.bench.syscalls=true the
 * processes section also counts the services' system calls per call.
 * With -Dtolm.bench.turns=true the JVM takes turns with another (bench.sh
 * runs this tree's and the base's so): it waits for a line "go" on its
 * standard input before it starts and at the start of every round, and
 * prints "yield" when it would start one, "end" when it is done; its rows
 * go to OUT alone.
 */
public final class TolmBench {
    static final List<String> SECTIONS = List.of(
            "first", "query", "read", "list", "write", "sizes", "dirs", "threads", "processes", "memory");
    /** A shorter run for A/B checks: fewer rounds, sizes and counts. */
    private static final boolean QUICK = Boolean.getBoolean("tolm.bench.quick");
    /** Rounds of the short figures: many short batches, so A and B see the same machine. */
    private static final int ROUNDS = QUICK ? 21 : 61;
    /** Leads every row's name: "base." when the JVM runs the tree measured against. */
    private static final String PREFIX = System.getProperty("tolm.bench.prefix", "");
    /** Whether the processes section counts the services' system calls (perf stat). */
    private static final boolean SYSCALLS = Boolean.getBoolean("tolm.bench.syscalls");
    /** Whether this JVM takes turns with another one, round by round (see above). */
    private static final boolean TURNS = Boolean.getBoolean("tolm.bench.turns");
    /** Where the rows are echoed: standard output, or nowhere when it carries the turns. */
    private static PrintStream console = System.out;
    private static BufferedReader turnIn;
    private static PrintStream turnOut;
    /**
     * The services' CPU time, in seconds, spent in this JVM's turns before
     * the current one, and where they stood when the current one began:
     * between turns, the other JVM's calls use floord (and its own tolmd).
     */
    private static double tolmdOwn, floordOwn, tolmdMark, floordMark;
    /** The file that largest() cuts to the largest size the library reads; one per tree. */
    private static final String LARGEST = System.getProperty("tolm.bench.largest", "read-largest");
    /** errno when a transaction does not fit in the receiver's budget. */
    private static final int EMSGSIZE = 90;
    private static PrintStream results;
    /** OUT.samples: each ratio's per-round samples, in round order, for pairing with the base's. */
    private static PrintStream sampleOut;
    private static long tolmdPid;
    private static long floordPid;
    private static double clkTck = 100;
    /** Calls of each op in the last interleave(), warm-up included. */
    private static long lastCalls;
    /** The calling thread's CPU time per call of each op in the last interleave(), in ns. */
    private static double[] lastClientCpu;
    private static final java.lang.management.ThreadMXBean THREADS =
            java.lang.management.ManagementFactory.getThreadMXBean();

    private TolmBench() {}

    interface Op {
        void run() throws Exception;
    }

    // ---- statistics -------------------------------------------------------

    /** The p-quantile of `values`, interpolated between the nearest ranks. */
    static double quantile(double[] values, double p) {
        double[] v = values.clone();
        Arrays.sort(v);
        double pos = p * (v.length - 1);
        int lo = (int) Math.floor(pos);
        int hi = Math.min(lo + 1, v.length - 1);
        return v[lo] + (pos - lo) * (v[hi] - v[lo]);
    }

    static double median(double[] v) {
        return quantile(v, 0.5);
    }

    static double[] ratios(double[] a, double[] b) {
        double[] r = new double[a.length];
        for (int i = 0; i < a.length; i++) r[i] = a[i] / b[i];
        return r;
    }

    static double[] scaled(double[] a, double by) {
        double[] r = new double[a.length];
        for (int i = 0; i < a.length; i++) r[i] = a[i] * by;
        return r;
    }

    /** One figure from its per-round samples: median, q1, q3. */
    private static void row(String name, double[] samples, String unit) {
        double med = median(samples), q1 = quantile(samples, 0.25), q3 = quantile(samples, 0.75);
        name = PREFIX + name;
        if (name.endsWith(".ratio_to_floor")) {
            StringBuilder sb = new StringBuilder(name);
            for (double v : samples) sb.append('\t').append(String.format(Locale.ROOT, "%.5f", v));
            sampleOut.println(sb);
        }
        results.printf(Locale.ROOT, "%s\t%.4f\t%s\t%.4f\t%.4f%n", name, med, unit, q1, q3);
        console.printf(Locale.ROOT, "%-52s %12.3f  [%.3f .. %.3f] %s%n", name, med, q1, q3, unit);
    }

    /** A figure measured once (no spread). */
    private static void row(String name, double value, String unit) {
        row(name, new double[] {value}, unit);
    }

    // ---- measuring --------------------------------------------------------

    /**
     * Nanoseconds per call of each op, per round. Within a round the ops
     * take turns call by call (in order, then in reverse), each call timed on
     * its own, so that both sides of a ratio meet the same machine even when
     * its speed changes from one millisecond to the next.
     */
    private static double[][] interleave(int rounds, int batch, Op... ops) throws Exception {
        double[][] perRound = new double[ops.length][rounds];
        int warm = Math.max(1, batch / 10);
        for (Op op : ops) for (int i = 0; i < warm; i++) op.run();  // warm up
        lastCalls = warm + (long) rounds * batch;
        double[] clientCpu = new double[ops.length];
        lastClientCpu = clientCpu;
        for (int r = 0; r < rounds; r++) {
            yieldTurn();
            long[] total = new long[ops.length];
            for (int i = 0; i < batch; i++) {
                for (int j = 0; j < ops.length; j++) {
                    int k = i % 2 == 0 ? j : ops.length - 1 - j;
                    long cpu = THREADS.getCurrentThreadCpuTime();
                    long start = System.nanoTime();
                    ops[k].run();
                    total[k] += System.nanoTime() - start;
                    clientCpu[k] += THREADS.getCurrentThreadCpuTime() - cpu;
                }
            }
            for (int k = 0; k < ops.length; k++) perRound[k][r] = total[k] / (double) batch;
        }
        for (int k = 0; k < ops.length; k++) clientCpu[k] /= (double) rounds * batch;
        return perRound;
    }

    /**
     * Calls per second of each op from `threads` threads together. The same
     * threads run every op in turn, window by window, so that the ops meet
     * the same machine; each op's rate is its calls over its windows' time.
     * A window runs faster or slower for what ran just before it (16 threads
     * after the unlocked floor gain some 5 %), so the rounds of windows take
     * the ops in every order in turn: over n! rounds, each op follows each
     * other one equally often.
     */
    private static double[] rates(int threads, long windowMillis, int windows, Op... ops) throws Exception {
        yieldTurn();
        CyclicBarrier barrier = new CyclicBarrier(threads + 1);
        long[][] calls = new long[threads][ops.length];
        long[] deadline = new long[1];  // published by the barrier
        int[] current = new int[1];
        AtomicBoolean failed = new AtomicBoolean();
        List<Thread> all = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            int id = t;
            Thread th = new Thread(() -> {
                try {
                    for (int w = 0; w < windows * ops.length; w++) {
                        barrier.await();
                        int k = current[0];
                        long n = 0;
                        while (System.nanoTime() < deadline[0] && !failed.get()) {
                            ops[k].run();
                            n++;
                        }
                        calls[id][k] += n;
                        barrier.await();
                    }
                } catch (Exception e) {
                    if (!failed.getAndSet(true)) e.printStackTrace(System.out);
                    barrier.reset();
                }
            });
            th.start();
            all.add(th);
        }
        long[] nanos = new long[ops.length];
        try {
            List<int[]> orders = orders(ops.length);
            for (int w = 0; w < windows; w++) {
                int[] order = orders.get(w % orders.size());
                for (int j = 0; j < ops.length; j++) {
                    int k = order[j];
                    current[0] = k;
                    deadline[0] = System.nanoTime() + windowMillis * 1_000_000;
                    barrier.await();
                    long start = System.nanoTime();
                    barrier.await();
                    nanos[k] += System.nanoTime() - start;
                }
            }
        } catch (Exception e) {
            failed.set(true);
        }
        for (Thread th : all) th.join();
        if (failed.get()) throw new IllegalStateException("a thread failed");
        double[] r = new double[ops.length];
        for (int k = 0; k < ops.length; k++) {
            long n = 0;
            for (long[] c : calls) n += c[k];
            r[k] = n * 1e9 / nanos[k];
        }
        return r;
    }

    /** Every order of 0 .. n-1, in lexicographic order. */
    private static List<int[]> orders(int n) {
        List<int[]> all = new ArrayList<>();
        int[] a = new int[n];
        for (int i = 0; i < n; i++) a[i] = i;
        for (;;) {
            all.add(a.clone());
            int i = n - 2;
            while (i >= 0 && a[i] > a[i + 1]) i--;
            if (i < 0) return all;
            int j = n - 1;
            while (a[j] < a[i]) j--;
            int t = a[i]; a[i] = a[j]; a[j] = t;
            for (int l = i + 1, r = n - 1; l < r; l++, r--) { t = a[l]; a[l] = a[r]; a[r] = t; }
        }
    }

    private static void check(boolean ok, String what) {
        if (!ok) throw new IllegalStateException(what + " failed: errno " + PriviledgedProc.getLastErrorCode());
    }

    private static long status(String field) throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith(field + ":")) {
                return Long.parseLong(line.replaceAll("[^0-9]", "")) * 1024;
            }
        }
        throw new IOException(field + " not in /proc/self/status");
    }

    // ---- the services' CPU time -----------------------------------------

    /**
     * The CPU time of a whole process so far, its ended threads' included
     * (floord has a thread per connection): the clock ticks of
     * /proc/PID/stat, fine enough over the seconds of a processes run.
     */
    static double processCpuSeconds(long pid) throws IOException {
        if (pid <= 0) return 0;
        String stat = Files.readString(Path.of("/proc/" + pid + "/stat"));
        String[] f = stat.substring(stat.lastIndexOf(')') + 2).split(" ");
        return (Long.parseLong(f[11]) + Long.parseLong(f[12])) / clkTck;
    }

    /**
     * CPU time of process `pid` so far, in seconds (0 when unknown): user
     * and system time from /proc/PID/stat, in clock ticks (10 ms here, too
     * coarse for a few hundred calls), refined by the run time in
     * nanoseconds that /proc/PID/task/TID/schedstat keeps for each thread.
     * The services' threads live as long as they do, so the sum over the
     * threads alive before and after covers the calls between.
     */
    static double cpuSeconds(long pid) {
        if (pid <= 0) return 0;
        long nanos = 0;
        try (var tasks = Files.newDirectoryStream(Path.of("/proc/" + pid + "/task"))) {
            for (Path t : tasks) {
                try {
                    nanos += Long.parseLong(Files.readString(t.resolve("schedstat")).split(" ")[0]);
                } catch (IOException e) {
                    // the thread ended meanwhile
                }
            }
            return nanos / 1e9;
        } catch (IOException | RuntimeException e) {
            return statSeconds(pid);
        }
    }

    /** User and system time of `pid` from /proc/PID/stat, in seconds. */
    static double statSeconds(long pid) {
        try {
            String stat = Files.readString(Path.of("/proc/" + pid + "/stat"));
            // Fields after the command (in parentheses, which may hold spaces):
            // state is field 3, utime 14, stime 15.
            String[] f = stat.substring(stat.lastIndexOf(')') + 2).split(" ");
            return (Long.parseLong(f[11]) + Long.parseLong(f[12])) / clkTck;
        } catch (IOException | RuntimeException e) {
            return 0;
        }
    }

    // ---- turns with another JVM ----------------------------------------

    /** Waits for this JVM's turn. */
    private static void takeTurn() throws IOException {
        String line = turnIn.readLine();
        if (!"go".equals(line)) throw new IllegalStateException("turns: " + line);
        tolmdMark = cpuSeconds(tolmdPid);
        floordMark = cpuSeconds(floordPid);
    }

    /** With TURNS, hands the machine to the other JVM and waits for it back. */
    private static void yieldTurn() throws IOException {
        if (!TURNS) return;
        tolmdOwn += cpuSeconds(tolmdPid) - tolmdMark;
        floordOwn += cpuSeconds(floordPid) - floordMark;
        turnOut.println("yield");
        turnOut.flush();
        takeTurn();
    }

    /** The CPU time of tolmd (or floord) so far, in this JVM's turns alone with TURNS. */
    private static double ownCpu(boolean tolmd) {
        double now = cpuSeconds(tolmd ? tolmdPid : floordPid);
        if (!TURNS) return now;
        return tolmd ? tolmdOwn + now - tolmdMark : floordOwn + now - floordMark;
    }

    /** CPU of tolmd and floord around some calls. */
    static final class Cpu {
        private final double tolmd0 = ownCpu(true);
        private final double floord0 = ownCpu(false);

        /** Rows NAME.tolmd_cpu and NAME.floord_cpu in µs per call, over `calls` calls each. */
        void rows(String name, long calls) {
            double t = (ownCpu(true) - tolmd0) * 1e6 / calls;
            double f = (ownCpu(false) - floord0) * 1e6 / calls;
            row(name + ".tolmd_cpu", t, "us/call");
            row(name + ".floord_cpu", f, "us/call");
        }
    }

    /** The calling thread's minor page faults so far. */
    static long minorFaults() throws IOException {
        String stat = Files.readString(Path.of("/proc/thread-self/stat"));
        return Long.parseLong(stat.substring(stat.lastIndexOf(')') + 2).split(" ")[7]);
    }

    /** Minor page faults of the calling thread per call of `op`, over 50 calls after 5. */
    static double faultsPerCall(Op op) throws Exception {
        for (int i = 0; i < 5; i++) op.run();
        long before = minorFaults();
        for (int i = 0; i < 50; i++) op.run();
        return (minorFaults() - before) / 50.0;
    }

    /** The library, the floor and, when given, the app's own way, interleaved; rows under `name`. */
    private static void compare(String name, int rounds, int batch, double scale, String unit,
                                Op library, Op floor, String otherName, Op other) throws Exception {
        Cpu cpu = new Cpu();
        double[][] t = other == null ? interleave(rounds, batch, library, floor)
                                     : interleave(rounds, batch, library, floor, other);
        long calls = lastCalls;
        double[] clientCpu = lastClientCpu;
        row(name + ".library", scaled(t[0], scale), unit);
        row(name + ".floor", scaled(t[1], scale), unit);
        row(name + ".ratio_to_floor", ratios(t[0], t[1]), "x");
        if (other != null) {
            row(name + "." + otherName, scaled(t[2], scale), unit);
            row(name + ".ratio_to_" + otherName, ratios(t[0], t[2]), "x");
        }
        cpu.rows(name, calls);
        row(name + ".library_client_faults", faultsPerCall(library), "1/call");
        row(name + ".floor_client_faults", faultsPerCall(floor), "1/call");
        // The calling thread's own CPU time: the bridge, the client side of
        // the transport and the JVM's work on the result.
        row(name + ".library_client_cpu", clientCpu[0] * 1e-3, "us/call");
        row(name + ".floor_client_cpu", clientCpu[1] * 1e-3, "us/call");
    }

    // ---- the run ----------------------------------------------------------

    public static void main(String[] args) throws Exception {
        // stderr carries the library's log lines (and the floor's): bench.sh
        // sends it to a file, as an app's go to the system log.
        try {
            tolmdPid = Long.getLong("tolm.tolmd.pid", 0L);
            floordPid = Long.getLong("tolm.floord.pid", 0L);
            clkTck = Double.parseDouble(System.getProperty("tolm.clk_tck", "100"));
            if (TURNS) {
                // Standard output carries the turns; the rows go to OUT, and a
                // failure's trace to standard error with the app's log.
                turnOut = System.out;
                turnIn = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
                console = new PrintStream(java.io.OutputStream.nullOutputStream());
                System.setOut(System.err);
                takeTurn();
            }
            String socket = System.getProperty("tolm.floor.socket");
            if (socket != null) Floor.connect(socket);
            if (args.length == 2 && args[0].equals("--first-call")) {
                firstCallChild(Path.of(args[1]));
            } else if (args.length == 6 && args[0].equals("--worker")) {
                worker(Path.of(args[1]), Long.parseLong(args[2]), Integer.parseInt(args[3]),
                        Integer.parseInt(args[4]), Integer.parseInt(args[5]));
            } else {
                run(args);
            }
            if (TURNS) {
                turnOut.println("end");
                turnOut.flush();
            }
        } catch (Throwable t) {
            t.printStackTrace(System.out);
            System.exit(1);
        }
    }

    private static void run(String[] args) throws Exception {
        if (args.length < 2) throw new IllegalArgumentException("usage: TolmBench ROOT OUT [SECTION,...]");
        Path root = Path.of(args[0]);
        List<String> sections = args.length > 2 && !args[2].isEmpty() ? Arrays.asList(args[2].split(",")) : SECTIONS;
        for (String s : sections) {
            if (!SECTIONS.contains(s)) throw new IllegalArgumentException("no section " + s + "; sections: " + SECTIONS);
        }
        results = new PrintStream(Files.newOutputStream(Path.of(args[1])), true, StandardCharsets.UTF_8);
        sampleOut = new PrintStream(Files.newOutputStream(Path.of(args[1] + ".samples")), true, StandardCharsets.UTF_8);
        for (String s : SECTIONS) {
            if (!sections.contains(s)) continue;
            long start = System.nanoTime();
            switch (s) {
                case "first": first(root); break;
                case "query": query(root); break;
                case "read": read(root); break;
                case "list": list(root); break;
                case "write": write(root); break;
                case "sizes": sizes(root); break;
                case "dirs": dirs(root); break;
                case "threads": threads(root); break;
                case "processes": processes(root); break;
                default: memory(root); break;
            }
            row("section." + s + ".seconds", (System.nanoTime() - start) / 1e9, "s");
        }
        results.close();
        sampleOut.close();
    }

    /**
     * The first call's cost, each round in a fresh JVM: loading the library,
     * the first nativeExists (connecting: the service manager, the lookup,
     * the proxy), the second, and a steady call.
     */
    private static void first(Path root) throws Exception {
        String java = ProcessHandle.current().info().command().orElse("java");
        int rounds = 15;
        double[][] t = new double[4][rounds];
        for (int r = 0; r < rounds; r++) {
            Process p = new ProcessBuilder(java, "-cp", System.getProperty("java.class.path"),
                    "-Djava.library.path=" + System.getProperty("java.library.path"),
                    TolmBench.class.getName(), "--first-call", root.toString())
                    .redirectError(ProcessBuilder.Redirect.DISCARD).start();
            String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
            if (p.waitFor() != 0) throw new IllegalStateException("first-call child: " + out);
            String[] f = out.split("\\s+");
            for (int k = 0; k < 4; k++) t[k][r] = Double.parseDouble(f[k]);
        }
        row("first.load_library", scaled(t[0], 1e-6), "ms");
        row("first.first_call", scaled(t[1], 1e-3), "us/call");
        row("first.second_call", scaled(t[2], 1e-3), "us/call");
        row("first.steady_call", scaled(t[3], 1e-3), "us/call");
        row("first.first_over_steady", ratios(t[1], t[3]), "x");
    }

    /** In the child: nanoseconds for the library's load, the first, second and a steady call. */
    private static void firstCallChild(Path root) {
        String existing = root.resolve("exists").toString();
        boolean[] rst = new boolean[1];
        long t0 = System.nanoTime();
        PriviledgedProc.getLastErrorCode();  // loads the library; touches no service
        long t1 = System.nanoTime();
        check(PriviledgedProc.nativeExists(existing, rst) && rst[0], "nativeExists");
        long t2 = System.nanoTime();
        check(PriviledgedProc.nativeExists(existing, rst) && rst[0], "nativeExists");
        long t3 = System.nanoTime();
        double[] steady = new double[200];
        for (int i = 0; i < 2000; i++) {
            long s = System.nanoTime();
            check(PriviledgedProc.nativeExists(existing, rst) && rst[0], "nativeExists");
            if (i >= 1800) steady[i - 1800] = System.nanoTime() - s;
        }
        System.out.printf(Locale.ROOT, "%d %d %d %.0f%n", t1 - t0, t2 - t1, t3 - t2, median(steady));
    }

    /** exists() through the library, the floor and File.exists(). */
    private static void query(Path root) throws Exception {
        String existing = root.resolve("exists").toString();
        boolean[] rst = new boolean[1];
        File file = new File(existing);
        compare("query.exists", ROUNDS, 500, 1e-3, "us/call",
                () -> check(PriviledgedProc.nativeExists(existing, rst) && rst[0], "nativeExists"),
                () -> check(Floor.exists(existing, rst) && rst[0], "floor exists"),
                "File.exists", () -> check(file.exists(), "File.exists"));
    }

    /** The file of `bytes` bytes that bench.sh made (read-BYTES). */
    private static String sized(Path root, long bytes) {
        return root.resolve("read-" + bytes).toString();
    }

    /**
     * The largest file the library reads (the largest whose reply fits a
     * transaction): LARGEST is cut to the size found, between the largest
     * that reads and the smallest that does not.
     */
    private static long largest(Path root) throws Exception {
        Path p = root.resolve(LARGEST);
        long lo = 1, hi;
        try (RandomAccessFile f = new RandomAccessFile(p.toFile(), "rw")) {
            hi = f.length();  // bench.sh makes it larger than any reply
            while (hi - lo > 1) {
                long mid = (lo + hi) / 2;
                f.setLength(mid);
                if (PriviledgedProc.nativeReadTinyFile(p.toString()) != null) lo = mid;
                else hi = mid;
            }
            f.setLength(lo);
        }
        return lo;
    }

    private static long largestCached = -1;

    private static long largestSize(Path root) throws Exception {
        if (largestCached < 0) {
            largestCached = largest(root);
            row("read.largest.bytes", largestCached, "B");
        }
        return largestCached;
    }

    private static void readRows(String name, String f, long bytes, int rounds, boolean withFiles) throws Exception {
        Path p = Path.of(f);
        int batch = (int) Math.max(5, 500 * 1024 / Math.max(bytes, 1024));
        compare(name, rounds, batch, 1e-3, "us/call",
                () -> check(PriviledgedProc.nativeReadTinyFile(f).length == bytes, "nativeReadTinyFile"),
                () -> check(Floor.readTinyFile(f).length == bytes, "floor read"),
                withFiles ? "Files.readAllBytes" : null,
                withFiles ? () -> check(Files.readAllBytes(p).length == bytes, "readAllBytes") : null);
    }

    /**
     * Reading, against the floor and Files.readAllBytes(), and where within
     * a page each one's array lands.
     */
    private static void read(Path root) throws Exception {
        for (int kib : QUICK ? new int[] {1, 64} : new int[] {1, 64, 512, 900, 1012}) {
            String f = sized(root, kib * 1024L);
            readRows("read." + kib + "KiB", f, kib * 1024L, ROUNDS, true);
            double[][] offsets = new double[2][9];
            for (int i = 0; i < 9; i++) {
                offsets[0][i] = Floor.pageOffset(PriviledgedProc.nativeReadTinyFile(f));
                offsets[1][i] = Floor.pageOffset(Files.readAllBytes(Path.of(f)));
            }
            row("read." + kib + "KiB.page_offset.library", offsets[0], "B");
            row("read." + kib + "KiB.page_offset.Files.readAllBytes", offsets[1], "B");
        }
        long big = largestSize(root);
        readRows("read.largest", root.resolve(LARGEST).toString(), big, ROUNDS, true);
    }

    /** Listing the directory `folder` of `n` names, against the floor and File.list(). */
    private static void listRows(String name, String folder, int n, int rounds, boolean withFile, Path root)
            throws Exception {
        String dir = root.resolve(folder).toString();
        File d = new File(dir);
        int batch = Math.max(2, 20000 / n);
        compare(name, rounds, batch, 1e-6, "ms/call",
                () -> check(PriviledgedProc.nativeLsDir(dir).length == n, "nativeLsDir"),
                () -> check(Floor.lsDir(dir).length == n, "floor list"),
                withFile ? "File.list" : null,
                withFile ? () -> check(d.list().length == n, "File.list") : null);
    }

    /**
     * Listings of names of 3 characters (list-N), and of 50,000 names of 11
     * characters (names11-50000: a listing's size is in its names' bytes too).
     */
    private static void list(Path root) throws Exception {
        int rounds = QUICK ? 11 : 21;
        for (int n : QUICK ? new int[] {1000, 50000} : new int[] {1000, 10000, 50000}) {
            listRows("list." + n, "list-" + n, n, rounds, true, root);
        }
        listRows("list.50000x11", "names11-50000", 50000, rounds, true, root);
    }

    /** Writing 4 KiB, replacing and appending, against a floor with the same syncs, and Files.write(). */
    private static void write(Path root) throws Exception {
        byte[] data = new byte[4096];
        String lib = root.resolve("write-library").toString();
        String floor = root.resolve("write-floor").toString();
        Path app = root.resolve("write-app");
        Files.write(Path.of(lib), data);
        Files.write(Path.of(floor), data);
        compare("write.4KiB.replace", 15, 20, 1e-3, "us/call",
                () -> check(PriviledgedProc.nativeWriteTinyFile(lib, false, data), "replace"),
                () -> check(Floor.writeTinyFile(floor, false, data), "floor replace"),
                "Files.write", () -> Files.write(app, data));
        compare("write.4KiB.append", 15, 20, 1e-3, "us/call",
                () -> check(PriviledgedProc.nativeWriteTinyFile(lib, true, data), "append"),
                () -> check(Floor.writeTinyFile(floor, true, data), "floor append"),
                "Files.write", () -> Files.write(app, data, StandardOpenOption.APPEND));
    }

    /** The sizes of the file-size curve (bench.sh makes a file of each): both sides of every step. */
    static final long[] SIZES = {
        1024, 4095, 4096, 4097, 16384, 65535, 65536, 65537, 131071, 131072, 131073,
        262144, 524288, 921600, 1036288, 1037312, 1038336,
    };

    /** The file-size curve: the library against the floor, 1 KiB to the largest. */
    private static void sizes(Path root) throws Exception {
        for (long bytes : SIZES) {
            if (bytes > largestSize(root)) continue;
            readRows("sizes." + bytes, sized(root, bytes), bytes, 25, false);
        }
        readRows("sizes." + largestSize(root), root.resolve(LARGEST).toString(), largestSize(root), 25, false);
    }

    /** Names in the directories of the directory-size curve. */
    static final int[] DIRS = {10, 100, 1000, 10000, 50000, 100000};

    private static void dirs(Path root) throws Exception {
        for (int n : DIRS) listRows("dirs." + n, "list-" + n, n, n >= 50000 ? 15 : 25, false, root);
    }

    /**
     * exists() from 1 to 16 threads together, the library against the floor,
     * taking turns window by window on the same threads in every round.
     */
    private static void threads(Path root) throws Exception {
        String existing = root.resolve("exists").toString();
        int[] counts = {1, 2, 4, 8, 16};
        int rounds = QUICK ? 7 : 21;
        Op library = () -> {
            boolean[] a = new boolean[1];
            check(PriviledgedProc.nativeExists(existing, a) && a[0], "nativeExists");
        };
        Op floor = () -> {
            boolean[] a = new boolean[1];
            check(Floor.exists(existing, a) && a[0], "floor exists");
        };
        Op[] ops = {library, floor};
        rates(4, 50, 1, ops);  // warm up, and every thread's connection to the floor
        double[][][] rate = new double[counts.length][ops.length][rounds];
        for (int r = 0; r < rounds; r++) {
            for (int c = 0; c < counts.length; c++) {
                double[] got = rates(counts[c], 40, 2, ops);
                for (int k = 0; k < ops.length; k++) rate[c][k][r] = got[k];
            }
        }
        scalingRows("threads", counts, rate, true);
    }

    /**
     * Rows of a scaling table: rates, each side's time per call (each of the
     * `counts[c]` threads or processes makes its calls one after another, so
     * a call takes counts[c] over the rate), their ratio, and the scaling
     * from one against the floor's.
     */
    private static void scalingRows(String name, int[] counts, double[][][] rate, boolean paired) {
        int rounds = rate[0][0].length;
        double oneRatio = median(ratios(rate[0][1], rate[0][0]));
        for (int c = 0; c < counts.length; c++) {
            String n = name + "." + counts[c];
            row(n + ".library", rate[c][0], "1/s");
            row(n + ".floor", rate[c][1], "1/s");
            row(n + ".library_time", perCall(rate[c][0], counts[c]), "us/call");
            row(n + ".floor_time", perCall(rate[c][1], counts[c]), "us/call");
            // Time per call against the floor's: above 1 is slower.
            row(n + ".ratio_to_floor", ratios(rate[c][1], rate[c][0]), "x");
            // How the library's rate grows from one, against how the floor's does:
            // above 1, the library scales worse.
            // Rounds of one count are paired with the same rounds of one
            // thread when they ran together, and with its median otherwise.
            double[] s = new double[rounds];
            for (int r = 0; r < rounds; r++) {
                double ratio = rate[c][1][r] / rate[c][0][r];
                s[r] = ratio / (paired ? rate[0][1][r] / rate[0][0][r] : oneRatio);
            }
            row(n + ".scaling_to_floor", s, "x");
        }
    }

    /** Microseconds per call of each of `callers` callers, from their calls per second together. */
    private static double[] perCall(double[] rates, int callers) {
        double[] t = new double[rates.length];
        for (int i = 0; i < rates.length; i++) t[i] = callers * 1e6 / rates[i];
        return t;
    }

    /** A tree whose library the processes section runs: its libtolm_jni and its tolmd's registry. */
    private record Tree(String rows, String libraryPath, String binderDir, long tolmd) {}

    /**
     * System calls of a process and its threads, all and futex, counted by
     * perf stat from its start to stop(): the tracepoints cost the counted
     * side a little on each call, so the figures come from runs of their own.
     */
    private static final class SyscallCount {
        private final Process perf;
        private final Path out;

        SyscallCount(long pid) throws IOException {
            out = Files.createTempFile("tolm-bench-syscalls", ".csv");
            perf = new ProcessBuilder("perf", "stat", "-x", ",", "-o", out.toString(),
                    "-e", "raw_syscalls:sys_enter,syscalls:sys_enter_futex", "-p", Long.toString(pid))
                    .redirectErrorStream(true).redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
        }

        /** {all, futex} since the start. */
        long[] stop() throws Exception {
            new ProcessBuilder("kill", "-INT", Long.toString(perf.pid())).start().waitFor();
            perf.waitFor();  // ends with the signal's status, its counts written
            long[] r = {-1, -1};
            for (String line : Files.readAllLines(out)) {
                String[] f = line.split(",");
                if (f.length < 3 || !f[0].matches("[0-9]+")) continue;
                if (f[2].equals("raw_syscalls:sys_enter")) r[0] = Long.parseLong(f[0]);
                if (f[2].equals("syscalls:sys_enter_futex")) r[1] = Long.parseLong(f[0]);
            }
            Files.delete(out);
            if (r[0] < 0 || r[1] < 0) throw new IllegalStateException("perf stat counted nothing");
            return r;
        }
    }

    /**
     * exists() from 1 to 16 processes (each its own JVM, unpinned) against
     * tolmd and the one floord. Every process takes the library and the
     * floor in turns by windows of the shared monotonic clock (A B B A ...),
     * so all of them run the same side at once; the windows start once
     * every process has started and warmed up. With a base tree, each count
     * starts the processes of both trees at once, and the trees take the
     * windows pair by pair (A B B A again), the other tree's processes
     * asleep meanwhile: so both trees meet the same machine within a second.
     */
    private static void processes(Path root) throws Exception {
        String java = ProcessHandle.current().info().command().orElse("java");
        int[] counts = {1, 2, 4, 8, 16};
        long windowMillis = 50;
        int windows = QUICK ? 20 : 40;  // of each tree: pairs of windows, 10 or 20
        List<Tree> trees = new ArrayList<>();
        trees.add(new Tree("processes", System.getProperty("java.library.path"), System.getenv("TOLM_BINDER_DIR"),
                tolmdPid));
        String baseLibrary = System.getProperty("tolm.base.library.path");
        if (baseLibrary != null) {
            trees.add(new Tree("base.processes", baseLibrary, System.getProperty("tolm.base.binder.dir"),
                    Long.getLong("tolm.base.tolmd.pid", 0L)));
        }
        int all = windows * trees.size();
        // Each count up and then down (up only when quick), so that a drift
        // of the machine over the section meets every count alike.
        List<Integer> runs = new ArrayList<>();
        for (int c = 0; c < counts.length; c++) runs.add(c);
        if (!QUICK) for (int c = counts.length - 1; c >= 0; c--) runs.add(c);
        double[][][][] rate = new double[trees.size()][counts.length][2][windows / 2 * (QUICK ? 1 : 2)];
        int[][] filled = new int[trees.size()][counts.length];
        // Per tree and count: the library's calls and the floor's; the CPU
        // seconds of its tolmd and of its share of floord, and its callers'
        // own CPU nanoseconds in the library's windows and the floor's; with
        // SYSCALLS, tolmd's system calls and futex calls, then floord's.
        long[][][] sides = new long[trees.size()][counts.length][2];
        double[][][] cpu = new double[trees.size()][counts.length][4];
        long[][][] sys = new long[trees.size()][counts.length][4];
        for (int c : runs) {
            long[][] counted = new long[trees.size() + 1][];
            double[] services = new double[trees.size() + 1];
            long[][] callers = new long[trees.size()][2];
            long[][] calls = workers(java, trees, root, counts[c], windowMillis, all, counted, services, callers);
            long floorCalls = 0;
            for (long[] x : calls) for (int w = 0; w < all; w++) if (windowOp(w) == 1) floorCalls += x[w];
            for (int t = 0; t < trees.size(); t++) {
                long[] mine = new long[2];
                for (int w = 0; w < all; w++) mine[windowOp(w)] += calls[t][w];
                sides[t][c][0] += mine[0];
                sides[t][c][1] += mine[1];
                // floord serves every tree's floor calls: what it did goes
                // by its share of them.
                double share = mine[1] / (double) Math.max(1, floorCalls);
                cpu[t][c][0] += services[t];
                cpu[t][c][1] += services[trees.size()] * share;
                cpu[t][c][2] += callers[t][0];
                cpu[t][c][3] += callers[t][1];
                for (int pair = 0; pair < all / 2; pair++) {
                    if (treeOf(2 * pair, trees.size()) != t) continue;
                    for (int j = 0; j < 2; j++) {
                        int w = 2 * pair + j;
                        rate[t][c][windowOp(w)][filled[t][c]] = calls[t][w] * 1000.0 / windowMillis;
                    }
                    filled[t][c]++;
                }
                if (!SYSCALLS) continue;
                sys[t][c][0] += counted[t][0];
                sys[t][c][1] += counted[t][1];
                sys[t][c][2] += Math.round(counted[trees.size()][0] * share);
                sys[t][c][3] += Math.round(counted[trees.size()][1] * share);
            }
        }
        for (int t = 0; t < trees.size(); t++) {
            scalingRows(trees.get(t).rows(), counts, rate[t], false);
            for (int c = 0; c < counts.length; c++) {
                // Every library call is tolmd's and every floor call floord's.
                String n = trees.get(t).rows() + "." + counts[c];
                double library = sides[t][c][0], floor = sides[t][c][1];
                double[] x = cpu[t][c];
                row(n + ".tolmd_cpu", x[0] * 1e6 / library, "us/call");
                row(n + ".floord_cpu", x[1] * 1e6 / floor, "us/call");
                row(n + ".library_client_cpu", x[2] * 1e-3 / library, "us/call");
                row(n + ".floor_client_cpu", x[3] * 1e-3 / floor, "us/call");
                if (!SYSCALLS) continue;
                long[] y = sys[t][c];
                row(n + ".tolmd_syscalls", y[0] / library, "1/call");
                row(n + ".tolmd_futex", y[1] / library, "1/call");
                row(n + ".floord_syscalls", y[2] / floor, "1/call");
                row(n + ".floord_futex", y[3] / floor, "1/call");
            }
        }
    }

    /** Which of `trees` trees runs window `w`: the trees take the pairs of windows A B B A ... */
    private static int treeOf(int w, int trees) {
        return trees == 1 ? 0 : windowOp(w / 2);
    }

    /**
     * Runs `n` worker processes of each tree together: starts them, waits
     * until each has warmed up, gives them one start, and returns the calls
     * begun in each of `windows` windows, per tree, summed over its
     * processes. With SYSCALLS, `counted` gets each tree's tolmd's system
     * calls and futex calls from the start to the workers' end, and then
     * floord's. `services` gets the CPU seconds of each tree's tolmd over
     * the same time, and then floord's; `callers` each tree's calling
     * threads' CPU nanoseconds in the library's windows and the floor's.
     */
    private static long[][] workers(String java, List<Tree> trees, Path root, int n, long windowMillis,
                                    int windows, long[][] counted, double[] services, long[][] callers)
            throws Exception {
        List<Process> ps = new ArrayList<>();
        try {
            for (int t = 0; t < trees.size(); t++) {
                Tree tree = trees.get(t);
                for (int i = 0; i < n; i++) {
                    ProcessBuilder pb = new ProcessBuilder(java, "-Xmx64m", "-cp", System.getProperty("java.class.path"),
                            "-Djava.library.path=" + tree.libraryPath(),
                            "-Dtolm.floor.socket=" + System.getProperty("tolm.floor.socket"),
                            TolmBench.class.getName(), "--worker", root.toString(),
                            Long.toString(windowMillis), Integer.toString(windows),
                            Integer.toString(t), Integer.toString(trees.size()))
                            .redirectError(ProcessBuilder.Redirect.INHERIT);
                    if (tree.binderDir() != null) pb.environment().put("TOLM_BINDER_DIR", tree.binderDir());
                    ps.add(pb.start());
                }
            }
            List<BufferedReader> outs = new ArrayList<>();
            for (Process p : ps) {
                var out = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8));
                String line = out.readLine();
                if (!"ready".equals(line)) throw new IllegalStateException("worker: " + line);
                outs.add(out);
            }
            List<SyscallCount> counts = new ArrayList<>();
            if (SYSCALLS) {
                for (Tree tree : trees) counts.add(new SyscallCount(tree.tolmd()));
                counts.add(new SyscallCount(floordPid));
            }
            // Time enough for every worker to read its start and wait for it
            // (and for perf to attach).
            long start = System.nanoTime() + 500_000_000L;
            for (int t = 0; t < trees.size(); t++) services[t] = -processCpuSeconds(trees.get(t).tolmd());
            services[trees.size()] = -processCpuSeconds(floordPid);
            for (Process p : ps) {
                p.getOutputStream().write((start + "\n").getBytes(StandardCharsets.UTF_8));
                p.getOutputStream().close();
            }
            long[][] calls = new long[trees.size()][windows];
            for (int i = 0; i < ps.size(); i++) {
                String line = outs.get(i).readLine();
                if (ps.get(i).waitFor() != 0 || line == null) throw new IllegalStateException("worker: " + line);
                String[] f = line.trim().split("\\s+");
                if (f.length != windows + 2) throw new IllegalStateException("worker: " + line);
                for (int w = 0; w < windows; w++) calls[i / n][w] += Long.parseLong(f[w]);
                for (int op = 0; op < 2; op++) callers[i / n][op] += Long.parseLong(f[windows + op]);
            }
            for (int t = 0; t < trees.size(); t++) services[t] += processCpuSeconds(trees.get(t).tolmd());
            services[trees.size()] += processCpuSeconds(floordPid);
            for (int k = 0; k < counts.size(); k++) counted[k] = counts.get(k).stop();
            return calls;
        } finally {
            for (Process p : ps) p.destroyForcibly();
        }
    }

    /** Which side window `w` runs: A B B A A B B A ... */
    private static int windowOp(int w) {
        return (w % 2) ^ ((w / 2) % 2);
    }

    /**
     * In a worker of tree `tree` of `trees`: warms up, says "ready", takes
     * the start from standard input, and prints the calls begun in each
     * window, in window order; it sleeps through the other trees' windows.
     */
    private static void worker(Path root, long windowMillis, int windows, int tree, int trees) throws Exception {
        String existing = root.resolve("exists").toString();
        boolean[] rst = new boolean[1];
        Op[] ops = {
            () -> check(PriviledgedProc.nativeExists(existing, rst) && rst[0], "nativeExists"),
            () -> check(Floor.exists(existing, rst) && rst[0], "floor exists"),
        };
        for (int i = 0; i < 2000; i++) ops[i % 2].run();  // warm up
        System.out.println("ready");
        System.out.flush();
        String line = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8)).readLine();
        if (line == null) throw new IllegalStateException("no start");
        long start = Long.parseLong(line.trim());
        if (System.nanoTime() > start) throw new IllegalStateException("started late");
        long window = windowMillis * 1_000_000;
        long[] calls = new long[windows];
        // The calling thread's CPU in the library's windows and the floor's.
        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        long[] cpu = new long[2];
        long counting = -1, since = 0;  // the window being counted, from when
        long early = (start - System.nanoTime()) / 1_000_000 - 5;
        if (early > 0) Thread.sleep(early);
        while (System.nanoTime() < start) Thread.onSpinWait();
        for (;;) {
            long w = (System.nanoTime() - start) / window;
            if (w != counting) {
                long now = threads.getCurrentThreadCpuTime();
                if (counting >= 0) cpu[windowOp((int) counting)] += now - since;
                counting = w < windows && treeOf((int) w, trees) == tree ? w : -1;
                since = now;
            }
            if (w >= windows) break;
            if (treeOf((int) w, trees) != tree) {
                // Asleep to this tree's next window, without spinning into the other's.
                long next = w + 1;
                while (next < windows && treeOf((int) next, trees) != tree) next++;
                if (next >= windows) break;
                long wake = start + next * window;
                for (long left; (left = wake - System.nanoTime()) > 0;) LockSupport.parkNanos(left);
                continue;
            }
            ops[windowOp((int) w)].run();
            calls[(int) w]++;
        }
        StringBuilder sb = new StringBuilder();
        for (long n : calls) sb.append(n).append(' ');
        sb.append(cpu[0]).append(' ').append(cpu[1]);
        System.out.println(sb);
    }

    /**
     * Anonymous resident memory (RssAnon: the heap is fixed and touched up
     * front, so what moves is native) over a million mixed calls, then with
     * 16 threads reading 900 KiB and listing 50,000 names at once, and the
     * peak of one large listing.
     */
    private static void memory(Path root) throws Exception {
        Files.writeString(root.resolve("small"), "small file");
        Files.createDirectories(root.resolve("mixed"));
        int mixers = 4;
        // All 16 threads start before the baseline, so their stacks are in it.
        ThreadPoolExecutor pool = (ThreadPoolExecutor) Executors.newFixedThreadPool(16);
        pool.prestartAllCoreThreads();
        long[] marks = {10_000, 100_000, 1_000_000};
        double[] rss = new double[marks.length];
        long done = 0;
        for (int m = 0; m < marks.length; m++) {
            // Each mixing thread goes through the mix in order, on its own folder.
            long from = done / mixers, to = marks[m] / mixers;
            List<Future<?>> f = new ArrayList<>();
            for (int t = 0; t < mixers; t++) {
                int id = t;
                f.add(pool.submit(() -> {
                    for (long n = from; n < to; n++) mixedCall(root, id, n);
                    return null;
                }));
            }
            for (Future<?> x : f) x.get();
            done = marks[m];
            System.gc();
            rss[m] = status("RssAnon") / 1048576.0;
            if (m == 0) nmt("baseline");
        }
        nmt("summary.diff");
        row("memory.rss_anon_after_10k_calls", rss[0], "MiB");
        row("memory.rss_anon_after_100k_calls", rss[1], "MiB");
        row("memory.rss_anon_after_1M_calls", rss[2], "MiB");
        row("memory.growth_10k_to_1M", rss[2] - rss[0], "MiB");

        // 16 threads at once, each reading 900 KiB and listing 50,000 names
        // a few times; a reply that does not fit in the budget is retried.
        String big = sized(root, 921600);
        String names = root.resolve("list-50000").toString();
        AtomicLong retries = new AtomicLong();
        Sampler sampler = new Sampler();
        sampler.start();
        int phases = 4;
        double[] after = new double[phases];
        for (int ph = 0; ph < phases; ph++) {
            List<Future<?>> f = new ArrayList<>();
            for (int t = 0; t < 16; t++) {
                f.add(pool.submit(() -> {
                    for (int i = 0; i < 3; i++) {
                        while (PriviledgedProc.nativeReadTinyFile(big) == null) retry(retries, "nativeReadTinyFile");
                        while (PriviledgedProc.nativeLsDir(names) == null) retry(retries, "nativeLsDir");
                    }
                    return null;
                }));
            }
            for (Future<?> x : f) x.get();
            System.gc();
            after[ph] = status("RssAnon") / 1048576.0;
        }
        sampler.stop();
        row("memory.threads16.rss_anon_after_first", after[0], "MiB");
        row("memory.threads16.rss_anon_after_last", after[phases - 1], "MiB");
        row("memory.threads16.growth_first_to_last", after[phases - 1] - after[0], "MiB");
        row("memory.threads16.over_1M_calls", after[phases - 1] - rss[2], "MiB");
        row("memory.threads16.peak_over_1M_calls", sampler.peak / 1048576.0 - rss[2], "MiB");
        row("memory.threads16.retries", retries.get(), "calls");
        pool.shutdown();

        long nameBytes = 0;
        for (String name : new File(names).list()) nameBytes += name.getBytes(StandardCharsets.UTF_8).length;
        System.gc();
        long before = status("VmRSS");
        Files.writeString(Path.of("/proc/self/clear_refs"), "5");  // resets the peak to now
        String[] listed = PriviledgedProc.nativeLsDir(names);
        long peak = status("VmHWM");
        check(listed != null, "nativeLsDir");
        row("memory.list50000.name_bytes", nameBytes / 1048576.0, "MiB");
        row("memory.list50000.peak_over_rss", (peak - before) / 1048576.0, "MiB");
    }

    private static void retry(AtomicLong retries, String what) throws InterruptedException {
        check(PriviledgedProc.getLastErrorCode() == EMSGSIZE, what);
        retries.incrementAndGet();
        Thread.sleep(0, 200_000);
    }

    /** Samples RssAnon every 2 ms and keeps the highest. */
    private static final class Sampler implements Runnable {
        private final Thread thread = new Thread(this, "rss-sampler");
        private volatile boolean running = true;
        volatile long peak;

        void start() {
            thread.setDaemon(true);
            thread.start();
        }

        void stop() throws InterruptedException {
            running = false;
            thread.join();
        }

        @Override
        public void run() {
            try {
                while (running) {
                    peak = Math.max(peak, status("RssAnon"));
                    Thread.sleep(2);
                }
            } catch (IOException | InterruptedException e) {
                throw new IllegalStateException(e);
            }
        }
    }

    /** With -Dtolm.nmt (and -XX:NativeMemoryTracking=summary), the JVM's own account. */
    private static void nmt(String command) throws Exception {
        if (System.getProperty("tolm.nmt") == null) return;
        Process p = new ProcessBuilder("jcmd", Long.toString(ProcessHandle.current().pid()),
                "VM.native_memory", command).redirectErrorStream(true).start();
        System.out.println(new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8));
        p.waitFor();
    }

    /** The n-th call of a mix of every method, from mixing thread `id` (with a folder of its own). */
    private static void mixedCall(Path root, int id, long n) {
        boolean[] rst = new boolean[1];
        String small = root.resolve("small").toString();
        String dir = root.resolve("mixed/dir-" + id).toString();
        switch ((int) (n % 10)) {
            case 0: check(PriviledgedProc.nativeExists(small, rst), "exists"); break;
            case 1: check(PriviledgedProc.nativeIsFile(small, rst), "isFile"); break;
            case 2: check(PriviledgedProc.nativeIsDir(small, rst), "isDir"); break;
            case 3: check(PriviledgedProc.nativeLsDir(root.resolve("list-100").toString()) != null, "lsDir"); break;
            case 4: check(PriviledgedProc.nativeReadTinyFile(small) != null, "read"); break;
            case 5: check(PriviledgedProc.nativeMkdir(dir), "mkdir"); break;
            case 6: check(PriviledgedProc.nativeMove(dir, dir + "-moved"), "move"); break;
            case 7: check(PriviledgedProc.nativeRemove(dir + "-moved"), "remove"); break;
            case 8:
                if (n % 1000 == 8) check(PriviledgedProc.nativeWriteTinyFile(small, false, "small file".getBytes()), "write");
                else check(PriviledgedProc.nativeExists(dir, rst), "exists");
                break;
            default:
                PriviledgedProc.nativeExists(null, rst);  // a bridge failure
                PriviledgedProc.getErrorMessage(PriviledgedProc.getLastErrorCode());
        }
    }
}
