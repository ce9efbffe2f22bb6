package com.quelta.corbalinex.tests;

import static com.quelta.corbalinex.tests.Errno.EFBIG;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quelta.corbalinex.common.PriviledgedProc;
import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.Test;

/** The service crashing under load, and a disk that fills up, with nothing lost. */
class FaultsTest {
    private static final int THREADS = 8;
    private static final int RESTARTS = 20;

    /** A file version: its number in the first 8 bytes, repeated to fill 4 KiB. */
    private static byte[] version(long n) {
        ByteBuffer b = ByteBuffer.allocate(4096);
        while (b.hasRemaining()) b.putLong(n);
        return b.array();
    }

    /** The version a file holds, or -1 when it holds no whole version. */
    private static long versionOf(byte[] data) {
        if (data == null || data.length != 4096) return -1;
        long n = ByteBuffer.wrap(data).getLong();
        return Arrays.equals(data, version(n)) ? n : -1;
    }

    /** Whether `pid` still runs: neither gone nor a zombie left to be reaped. */
    private static boolean running(long pid) {
        try {
            String stat = Files.readString(Paths.get("/proc/" + pid + "/stat"));
            int end = stat.lastIndexOf(')');
            return end >= 0 && end + 2 < stat.length() && stat.charAt(end + 2) != 'Z';
        } catch (java.io.IOException gone) {
            return false;
        }
    }

    @Test
    void tolmdGoesWhenItsJvmIsKilled() throws Exception {
        // The same classes, in a JVM of their own, under the same emulator
        // when there is one.
        String classPath = Paths.get(TolmdHolder.class.getProtectionDomain().getCodeSource()
                        .getLocation().toURI()) + File.pathSeparator
                + Paths.get(PriviledgedProc.class.getProtectionDomain().getCodeSource()
                        .getLocation().toURI());
        List<String> command = new ArrayList<>();
        String wrapper = System.getProperty("tolm.wrapper", "").trim();
        if (!wrapper.isEmpty()) command.addAll(Arrays.asList(wrapper.split("\\s+")));
        command.add(Paths.get(System.getProperty("java.home"), "bin", "java").toString());
        for (String property : new String[] {"tolm.tolmd", "tolm.wrapper", "tolm.confine",
                "java.io.tmpdir", "jdk.lang.Process.launchMechanism"}) {
            String value = System.getProperty(property);
            if (value != null) command.add("-D" + property + "=" + value);
        }
        command.addAll(List.of("-cp", classPath, TolmdHolder.class.getName()));
        Process holder = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        try {
            BufferedReader out = new BufferedReader(
                    new InputStreamReader(holder.getInputStream(), StandardCharsets.UTF_8));
            String line = out.readLine();
            assertNotNull(line, "the holder JVM did not start tolmd");
            assertTrue(line.startsWith("tolmd "), line);
            long tolmd = Long.parseLong(line.substring(6));
            assertTrue(running(tolmd));

            holder.destroyForcibly();  // SIGKILL: no shutdown hook runs
            assertTrue(holder.waitFor(60, TimeUnit.SECONDS));
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
            while (running(tolmd) && System.nanoTime() < deadline) Thread.sleep(10);
            boolean outlived = running(tolmd);
            if (outlived) new ProcessBuilder("kill", "-KILL", Long.toString(tolmd)).start().waitFor();
            assertFalse(outlived, "tolmd " + tolmd + " outlived its JVM");
        } finally {
            holder.destroyForcibly();
        }
    }

    @Test
    void restartsUnderLoadLoseNoAcknowledgedWrite() throws Exception {
        TolmdFixture tolmd = new TolmdFixture();
        AtomicBoolean stop = new AtomicBoolean();
        AtomicLong calls = new AtomicLong();
        AtomicLong failures = new AtomicLong();
        ConcurrentLinkedQueue<String> problems = new ConcurrentLinkedQueue<>();
        long[] lastAcknowledged = new long[THREADS];
        long[] lastAttempted = new long[THREADS];
        long[] lastSuccessAt = new long[THREADS];
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < THREADS; t++) {
            final int id = t;
            final String file = tolmd.path("file-" + id);
            final String dir = tolmd.path("dir-" + id);
            Thread worker = new Thread(() -> {
                long n = 0;
                boolean[] rst = new boolean[1];
                while (!stop.get()) {
                    n++;
                    boolean ok;
                    switch ((int) (n % 6)) {
                        case 0:
                            lastAttempted[id] = n;
                            ok = PriviledgedProc.nativeWriteTinyFile(file, false, version(n));
                            if (ok) lastAcknowledged[id] = n;
                            break;
                        case 1: {
                            byte[] seen = PriviledgedProc.nativeReadTinyFile(file);
                            ok = seen != null;
                            if (ok && versionOf(seen) < 0) problems.add("torn read of " + file);
                            break;
                        }
                        case 2:
                            ok = PriviledgedProc.nativeExists(file, rst);
                            break;
                        case 3:
                            ok = PriviledgedProc.nativeMkdir(dir) && PriviledgedProc.nativeRemove(dir);
                            break;
                        case 4:
                            ok = PriviledgedProc.nativeLsDir(tolmd.root.toString()) != null;
                            break;
                        default:
                            ok = PriviledgedProc.nativeIsDir(tolmd.root.toString(), rst);
                    }
                    calls.incrementAndGet();
                    if (ok) lastSuccessAt[id] = System.nanoTime();
                    if (!ok) {
                        failures.incrementAndGet();
                        if (PriviledgedProc.getLastErrorCode() == 0) problems.add("failure without an error number");
                    }
                }
            });
            worker.start();
            workers.add(worker);
        }
        for (int i = 0; i < RESTARTS; i++) {
            Thread.sleep(150);
            tolmd.kill();
            Thread.sleep(50);
            tolmd.start();
        }
        long lastRestart = System.nanoTime();
        Thread.sleep(3000);  // every thread gets past its reconnect
        stop.set(true);
        for (Thread w : workers) w.join(60_000);

        // After the last restart every thread succeeds again.
        for (int t = 0; t < THREADS; t++) {
            assertTrue(lastSuccessAt[t] > lastRestart, "thread " + t + " never succeeded after the last restart");
        }
        for (int t = 0; t < THREADS; t++) {
            assertTrue(PriviledgedProc.nativeWriteTinyFile(tolmd.path("after-" + t), false, version(t)));
            assertEquals(t, versionOf(PriviledgedProc.nativeReadTinyFile(tolmd.path("after-" + t))));
        }
        for (int t = 0; t < THREADS; t++) {
            long held = versionOf(Files.readAllBytes(tolmd.root.resolve("file-" + t)));
            // A write cut off by a crash may or may not have landed; one that
            // was acknowledged always has.
            assertTrue(held >= lastAcknowledged[t] && held <= lastAttempted[t],
                    "file-" + t + " holds " + held + ", acknowledged " + lastAcknowledged[t]);
        }
        assertTrue(problems.isEmpty(), problems.toString());
        System.out.printf("restart under load: %d calls, %d failed, %d restarts%n",
                calls.get(), failures.get(), RESTARTS);
        assertTrue(calls.get() > failures.get());
        tolmd.close();
    }

    @Test
    void aFullDiskLeavesTheOldContentsIntact() throws Exception {
        // 64 blocks of 512 bytes: 32 KiB at most per file.
        TolmdFixture tolmd = new TolmdFixture(Map.of(), "-f 64");
        Path file = tolmd.root.resolve("kept");
        byte[] kept = "old contents".getBytes();
        Files.write(file, kept);
        byte[] large = new byte[100_000];
        for (boolean append : new boolean[] {false, true}) {
            assertFalse(PriviledgedProc.nativeWriteTinyFile(file.toString(), append, large));
            assertEquals(EFBIG, PriviledgedProc.getLastErrorCode());
            assertArrayEquals(kept, Files.readAllBytes(file), append ? "append" : "replace");
        }
        try (var entries = Files.list(tolmd.root)) {
            assertEquals(List.of(file), entries.toList(), "temporary file left behind");
        }
        assertTrue(PriviledgedProc.nativeWriteTinyFile(file.toString(), false, new byte[1000]));
        assertNotNull(PriviledgedProc.nativeReadTinyFile(file.toString()));
        tolmd.close();
    }

    @Test
    void appendsAgainstAFullDiskKeepEveryAcknowledgedRecordOnce() throws Exception {
        // 32 KiB per file: the numbered records fit, the large appends never do.
        TolmdFixture tolmd = new TolmdFixture(Map.of(), "-f 64");
        try {
            String file = tolmd.path("log");
            final int writers = 3;
            final int records = 1000;  // of 10 bytes each: 30,000 bytes in all
            ConcurrentLinkedQueue<String> acknowledged = new ConcurrentLinkedQueue<>();
            ConcurrentLinkedQueue<String> problems = new ConcurrentLinkedQueue<>();
            AtomicBoolean stop = new AtomicBoolean();
            AtomicLong refused = new AtomicLong();
            Thread large = new Thread(() -> {
                byte[] tooLarge = new byte[100_000];
                Arrays.fill(tooLarge, (byte) 'X');
                while (!stop.get()) {
                    if (PriviledgedProc.nativeWriteTinyFile(file, true, tooLarge)) {
                        problems.add("a 100 KB append was acknowledged");
                    } else if (PriviledgedProc.getLastErrorCode() != EFBIG) {
                        problems.add("large append failed with " + PriviledgedProc.getLastErrorCode());
                    } else {
                        refused.incrementAndGet();
                    }
                }
            });
            large.start();
            List<Thread> small = new ArrayList<>();
            for (int w = 0; w < writers; w++) {
                final int id = w;
                Thread t = new Thread(() -> {
                    for (int i = 0; i < records; i++) {
                        String record = String.format("%d:%07d%n", id, i);
                        if (PriviledgedProc.nativeWriteTinyFile(file, true, record.getBytes())) {
                            acknowledged.add(record);
                        } else {
                            problems.add(record.trim() + " failed with " + PriviledgedProc.getLastErrorCode());
                        }
                    }
                });
                t.start();
                small.add(t);
            }
            for (Thread t : small) t.join();
            stop.set(true);
            large.join();

            String held = new String(Files.readAllBytes(tolmd.root.resolve("log")), "US-ASCII");
            assertEquals(-1, held.indexOf('\0'), "NUL bytes in the file");
            assertEquals(-1, held.indexOf('X'), "part of a failed append left in the file");
            Map<String, Integer> seen = new HashMap<>();
            for (String line : held.split("\n")) seen.merge(line + "\n", 1, Integer::sum);
            for (String record : acknowledged) {
                assertEquals(1, seen.getOrDefault(record, 0), "acknowledged record " + record.trim());
            }
            assertEquals(writers * records, acknowledged.size(), problems.toString());
            assertEquals(writers * records * 10, held.length());
            assertTrue(problems.isEmpty(), problems.toString());
            System.out.printf("appends against a full disk: %d records kept, %d large appends refused%n",
                    acknowledged.size(), refused.get());
        } finally {
            tolmd.close();
        }
    }
}
