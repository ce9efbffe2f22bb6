package com.quelta.corbalinex.bench;

import com.quelta.corbalinex.common.PriviledgedProc;
import java.io.File;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Benchmarks of PriviledgedProc against what the app would pay otherwise and
 * against the floor the design sets, A and B interleaved round by round in
 * one run. Every figure is a median over rounds; every ratio is the median of
 * the per-round ratios.
 *
 * <pre>
 *   TolmBench ROOT OUT [SECTION,...]
 *     ROOT is served by tolmd and prepared by bench.sh; the sections are
 *     query, list, read, write, threads and memory (default: all)
 * </pre>
 */
public final class TolmBench {
    private static final int ROUNDS = 15;
    private static PrintStream results;

    private TolmBench() {}

    interface Op {
        void run() throws Exception;
    }

    /** Nanoseconds per call of each op, one batch of each per round, interleaved. */
    private static double[][] interleave(int rounds, int batch, Op... ops) throws Exception {
        double[][] perRound = new double[ops.length][rounds];
        for (Op op : ops) for (int i = 0; i < Math.max(1, batch / 10); i++) op.run();  // warm up
        for (int r = 0; r < rounds; r++) {
            for (int k = 0; k < ops.length; k++) {
                long start = System.nanoTime();
                for (int i = 0; i < batch; i++) ops[k].run();
                perRound[k][r] = (System.nanoTime() - start) / (double) batch;
            }
        }
        return perRound;
    }

    private static double median(double[] values) {
        double[] v = values.clone();
        Arrays.sort(v);
        return v.length % 2 == 1 ? v[v.length / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
    }

    private static double medianRatio(double[] a, double[] b) {
        double[] r = new double[a.length];
        for (int i = 0; i < a.length; i++) r[i] = a[i] / b[i];
        return median(r);
    }

    private static void row(String name, double value, String unit) {
        results.printf(Locale.ROOT, "%s\t%.3f\t%s%n", name, value, unit);
        System.out.printf(Locale.ROOT, "%-48s %12.3f %s%n", name, value, unit);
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

    public static void main(String[] args) throws Exception {
        // stderr carries the library's log lines and goes to /dev/null.
        try {
            run(args);
        } catch (Throwable t) {
            t.printStackTrace(System.out);
            System.exit(1);
        }
    }

    private static void run(String[] args) throws Exception {
        Path root = Path.of(args[0]);
        List<String> sections = args.length > 2 ? Arrays.asList(args[2].split(","))
                : List.of("query", "list", "read", "write", "threads", "memory");
        results = new PrintStream(Files.newOutputStream(Path.of(args[1])), true, StandardCharsets.UTF_8);
        if (sections.contains("query")) query(root);
        if (sections.contains("list")) list(root);
        if (sections.contains("read")) read(root);
        if (sections.contains("write")) write(root);
        if (sections.contains("threads")) threads(root);
        if (sections.contains("memory")) memory(root);
        results.close();
    }

    /** One query through the whole stack, against its floor and File.exists(). */
    private static void query(Path root) throws Exception {
        String existing = root.resolve("exists").toString();
        boolean[] rst = new boolean[1];
        File file = new File(existing);
        double[][] q = interleave(ROUNDS, 2000,
                () -> check(PriviledgedProc.nativeExists(existing, rst) && rst[0], "nativeExists"),
                () -> check(Floor.query(existing, 1), "floor"),
                () -> check(file.exists(), "File.exists"));
        row("query.nativeExists", median(q[0]) / 1000, "us/call");
        row("query.floor (ping + operation + 2 log lines)", median(q[1]) / 1000, "us/call");
        row("query.File.exists", median(q[2]) / 1000, "us/call");
        row("query.ratio_to_floor", medianRatio(q[0], q[1]), "x");
        row("query.bridge_share", (median(q[0]) - median(q[1])) / 1000, "us/call");
        row("query.ratio_to_File.exists", medianRatio(q[0], q[2]), "x");
    }

    /** Listing, against File.list(). */
    private static void list(Path root) throws Exception {
        for (int n : new int[] {1000, 10000, 50000}) {
            String dir = root.resolve("list-" + n).toString();
            File d = new File(dir);
            int batch = Math.max(1, 20000 / n);
            double[][] l = interleave(9, batch,
                    () -> check(PriviledgedProc.nativeLsDir(dir).length == n, "nativeLsDir"),
                    () -> check(d.list().length == n, "File.list"));
            row("list." + n + ".nativeLsDir", median(l[0]) / 1e6, "ms/call");
            row("list." + n + ".File.list", median(l[1]) / 1e6, "ms/call");
            row("list." + n + ".ratio", medianRatio(l[0], l[1]), "x");
        }
    }

    /** Reading tiny files, against Files.readAllBytes(). */
    private static void read(Path root) throws Exception {
        for (int kib : new int[] {4, 64, 900}) {
            String f = root.resolve("read-" + kib).toString();
            Path p = Path.of(f);
            int batch = Math.max(5, 2000 / kib);
            double[][] r = interleave(ROUNDS, batch,
                    () -> check(PriviledgedProc.nativeReadTinyFile(f).length == kib * 1024, "nativeReadTinyFile"),
                    () -> check(Files.readAllBytes(p).length == kib * 1024, "readAllBytes"));
            row("read." + kib + "KiB.nativeReadTinyFile", median(r[0]) / 1000, "us/call");
            row("read." + kib + "KiB.Files.readAllBytes", median(r[1]) / 1000, "us/call");
            row("read." + kib + "KiB.ratio", medianRatio(r[0], r[1]), "x");
        }
    }

    /** Writing (the service syncs each write; Files.write does not). */
    private static void write(Path root) throws Exception {
        byte[] data = new byte[4096];
        String target = root.resolve("write").toString();
        Path targetPath = Path.of(target);
        double[][] w = interleave(9, 40,
                () -> check(PriviledgedProc.nativeWriteTinyFile(target, false, data), "replace"),
                () -> Files.write(targetPath, data),
                () -> check(PriviledgedProc.nativeWriteTinyFile(target, true, data), "append"),
                () -> Files.write(targetPath, data, StandardOpenOption.APPEND));
        row("write.4KiB.replace.nativeWriteTinyFile", median(w[0]) / 1000, "us/call");
        row("write.4KiB.replace.Files.write", median(w[1]) / 1000, "us/call");
        row("write.4KiB.append.nativeWriteTinyFile", median(w[2]) / 1000, "us/call");
        row("write.4KiB.append.Files.write", median(w[3]) / 1000, "us/call");
    }

    /** Queries from several threads, and the lock-free floor from as many. */
    private static void threads(Path root) throws Exception {
        String existing = root.resolve("exists").toString();
        int[] counts = {1, 2, 4, 8};
        double[][] rates = new double[counts.length][5];
        for (int r = 0; r < 5; r++) {
            for (int c = 0; c < counts.length; c++) {
                rates[c][r] = rate(counts[c], 400, () -> {
                    boolean[] answer = new boolean[1];
                    check(PriviledgedProc.nativeExists(existing, answer) && answer[0], "nativeExists");
                });
            }
        }
        for (int c = 0; c < counts.length; c++) {
            row("threads." + counts[c] + ".queries_per_second", median(rates[c]), "1/s");
        }
        double[] scaling = new double[5];
        for (int r = 0; r < 5; r++) scaling[r] = rates[3][r] / rates[0][r];
        row("threads.8_over_1", median(scaling), "x");
        // The same without the connection's lock: the floor's ping and
        // operation from as many threads, to show what the lock costs.
        double[][] floorRates = new double[2][5];
        for (int r = 0; r < 5; r++) {
            floorRates[0][r] = rate(1, 400, () -> check(Floor.query(existing, 1), "floor"));
            floorRates[1][r] = rate(8, 400, () -> check(Floor.query(existing, 1), "floor"));
        }
        row("threads.floor.1.calls_per_second", median(floorRates[0]), "1/s");
        row("threads.floor.8.calls_per_second", median(floorRates[1]), "1/s");
    }

    /** Resident size over a million mixed calls, and the peak of one large listing. */
    private static void memory(Path root) throws Exception {
        Files.writeString(root.resolve("small"), "small file");
        long mixed = 0;
        for (; mixed < 10_000; mixed++) mixedCall(root, mixed);
        System.gc();
        long rss10k = status("VmRSS");
        nmt("baseline");
        for (; mixed < 100_000; mixed++) mixedCall(root, mixed);
        System.gc();
        long rss100k = status("VmRSS");
        for (; mixed < 1_000_000; mixed++) mixedCall(root, mixed);
        System.gc();
        long rss1m = status("VmRSS");
        nmt("summary.diff");
        row("memory.rss_after_10k_calls", rss10k / 1048576.0, "MiB");
        row("memory.rss_after_100k_calls", rss100k / 1048576.0, "MiB");
        row("memory.rss_after_1M_calls", rss1m / 1048576.0, "MiB");
        row("memory.growth", (rss1m - rss10k) / 1048576.0, "MiB");

        String big = root.resolve("list-50000").toString();
        long nameBytes = 0;
        for (String name : new File(big).list()) nameBytes += name.getBytes(StandardCharsets.UTF_8).length;
        System.gc();
        long before = status("VmRSS");
        Files.writeString(Path.of("/proc/self/clear_refs"), "5");  // resets the peak to now
        String[] names = PriviledgedProc.nativeLsDir(big);
        long peak = status("VmHWM");
        check(names != null, "nativeLsDir");
        row("memory.list50000.name_bytes", nameBytes / 1048576.0, "MiB");
        row("memory.list50000.peak_over_rss", (peak - before) / 1048576.0, "MiB");
    }

    /** With -Dtolm.nmt (and -XX:NativeMemoryTracking=summary), the JVM's own account. */
    private static void nmt(String command) throws Exception {
        if (System.getProperty("tolm.nmt") == null) return;
        Process p = new ProcessBuilder("jcmd", Long.toString(ProcessHandle.current().pid()),
                "VM.native_memory", command).redirectErrorStream(true).start();
        System.out.println(new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8));
        p.waitFor();
    }

    /** Calls of `op` per second, from `threads` threads together over `millis`. */
    private static double rate(int threads, long millis, Op op) throws Exception {
        AtomicLong done = new AtomicLong();
        CyclicBarrier start = new CyclicBarrier(threads + 1);
        List<Thread> all = new ArrayList<>();
        long[] deadline = new long[1];
        for (int t = 0; t < threads; t++) {
            Thread th = new Thread(() -> {
                try {
                    start.await();
                    long n = 0;
                    while (System.nanoTime() < deadline[0]) {
                        op.run();
                        n++;
                    }
                    done.addAndGet(n);
                } catch (Exception e) {
                    throw new IllegalStateException(e);
                }
            });
            th.start();
            all.add(th);
        }
        deadline[0] = System.nanoTime() + millis * 1_000_000;
        start.await();
        for (Thread th : all) th.join();
        return done.get() * 1000.0 / millis;
    }

    /** One call of a mix of every method, the n-th of a sequence. */
    private static void mixedCall(Path root, long n) {
        boolean[] rst = new boolean[1];
        String small = root.resolve("small").toString();
        String dir = root.resolve("mixed-dir").toString();
        switch ((int) (n % 10)) {
            case 0: check(PriviledgedProc.nativeExists(small, rst), "exists"); break;
            case 1: check(PriviledgedProc.nativeIsFile(small, rst), "isFile"); break;
            case 2: check(PriviledgedProc.nativeIsDir(small, rst), "isDir"); break;
            case 3: check(PriviledgedProc.nativeLsDir(root.resolve("list-1000").toString()) != null, "lsDir"); break;
            case 4: check(PriviledgedProc.nativeReadTinyFile(small) != null, "read"); break;
            case 5: check(PriviledgedProc.nativeMkdir(dir), "mkdir"); break;
            case 6: check(PriviledgedProc.nativeMove(dir, dir + "-moved"), "move"); break;
            case 7: check(PriviledgedProc.nativeRemove(dir + "-moved"), "remove"); break;
            case 8:
                if (n % 1000 == 8) check(PriviledgedProc.nativeWriteTinyFile(small, false, "small file".getBytes()), "write");
                break;
            default:
                PriviledgedProc.nativeExists(null, rst);  // a bridge failure
                PriviledgedProc.getErrorMessage(PriviledgedProc.getLastErrorCode());
        }
    }
}
