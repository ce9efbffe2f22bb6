package com.quelta.corbalinex.tests;

import static com.quelta.corbalinex.tests.Errno.EINVAL;
import static com.quelta.corbalinex.tests.Errno.EISDIR;
import static com.quelta.corbalinex.tests.Errno.EMSGSIZE;
import static com.quelta.corbalinex.tests.Errno.ENOENT;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quelta.corbalinex.common.PriviledgedProc;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** Listing and tiny files from real Java through a real tolmd with a 64 KiB transaction limit. */
class ListingTest {
    private static final int LIMIT = 64 * 1024;

    private static TolmdFixture tolmd;

    @BeforeAll
    static void start() throws Exception {
        tolmd = new TolmdFixture(Map.of("TOLM_BINDER_MAX_TXN", Integer.toString(LIMIT)), "");
        tolmd.sh("mkdir names empty big && cd names && touch plain \"$(printf 'caf\\303\\251')\""
                + " \"$(printf '\\360\\237\\230\\200 smile')\" \"$(printf '\\346\\226\\207')\""
                + " \"$(printf 'latin\\351')\"");
        tolmd.sh("cd big && seq -w 1 6000 | sed 's/^/name-/' | xargs touch");
        // Names that are not UTF-8, each holding the octal escapes of its name.
        tolmd.sh("mkdir odd refused && cd odd"
                + " && for n in 'latin\\351' 'a\\200b' 'a\\342\\202' 'z\\377\\376' 's\\355\\240\\200';"
                + " do printf \"$n\" > \"$(printf \"$n\")\"; done");
    }

    @AfterAll
    static void stop() throws Exception {
        tolmd.close();
    }

    @Test
    void listsNamesThatRoundTripToTheSameFiles() {
        String dir = tolmd.path("names");
        String[] names = PriviledgedProc.nativeLsDir(dir);
        assertNotNull(names);
        assertEquals(Set.of("plain", "caf\u00e9", "\ud83d\ude00 smile", "\u6587", "latin\udce9"),
                new TreeSet<>(Arrays.asList(names)));
        boolean[] rst = new boolean[1];
        for (String name : names) {
            assertTrue(PriviledgedProc.nativeExists(dir + "/" + name, rst), name);
            assertTrue(rst[0], name);
        }
        assertArrayEquals(new String[0], PriviledgedProc.nativeLsDir(tolmd.path("empty")));
        assertNull(PriviledgedProc.nativeLsDir(tolmd.path("missing")));
        assertEquals(ENOENT, PriviledgedProc.getLastErrorCode());
    }

    /** Each byte outside UTF-8 text lists as U+DC00 plus the byte, and the name names its file. */
    @Test
    void namesThatAreNotUtf8AreReadMovedAndRemovedByTheirListedNames() throws Exception {
        String dir = tolmd.path("odd");
        // The listed name, and the bytes of the name on disk (one char per
        // byte), which the file also holds.
        Map<String, String> expected = Map.of(
                "latin\udce9", "latin\u00e9",
                "a\udc80b", "a\u0080b",
                "a\udce2\udc82", "a\u00e2\u0082",
                "z\udcff\udcfe", "z\u00ff\u00fe",
                "s\udced\udca0\udc80", "s\u00ed\u00a0\u0080");
        String[] names = PriviledgedProc.nativeLsDir(dir);
        assertNotNull(names);
        assertEquals(new TreeSet<>(expected.keySet()), new TreeSet<>(Arrays.asList(names)));
        boolean[] rst = new boolean[1];
        for (String name : names) {
            String path = dir + "/" + name;
            byte[] contents = PriviledgedProc.nativeReadTinyFile(path);
            assertNotNull(contents, name + ": errno " + PriviledgedProc.getLastErrorCode());
            assertArrayEquals(expected.get(name).getBytes(StandardCharsets.ISO_8859_1), contents, name);
            assertTrue(PriviledgedProc.nativeMove(path, dir + "/moved"), name);
            assertTrue(PriviledgedProc.nativeExists(path, rst));
            assertFalse(rst[0], name + " still there after the move");
            assertTrue(PriviledgedProc.nativeMove(dir + "/moved", path), name);
            assertTrue(PriviledgedProc.nativeIsFile(path, rst));
            assertTrue(rst[0], name + " not back");
            assertTrue(PriviledgedProc.nativeRemove(path), name);
        }
        assertArrayEquals(new String[0], PriviledgedProc.nativeLsDir(dir));
        try (var left = Files.list(Path.of(dir))) {
            assertEquals(0, left.count(), "files left behind");
        }
    }

    /** U+0000 and lone surrogates that stand for no byte name no file; nothing is made. */
    @Test
    void pathsThatCannotNameAFileAreRefusedAndCreateNothing() throws Exception {
        String dir = tolmd.path("refused");
        String[] refused = {"nul\u0000in", "lone\ud800", "low\ude00", "below\udc7f", "above\udd00"};
        String missing = tolmd.path("no-such-file");
        for (String name : refused) {
            String path = dir + "/" + name;
            // Each refusal starts from another error, so it must set its own.
            assertFalse(PriviledgedProc.nativeRemove(missing));
            assertEquals(ENOENT, PriviledgedProc.getLastErrorCode(), name);
            assertFalse(PriviledgedProc.nativeMkdir(path), name);
            assertEquals(EINVAL, PriviledgedProc.getLastErrorCode(), name);
            assertFalse(PriviledgedProc.nativeRemove(missing));
            assertFalse(PriviledgedProc.nativeWriteTinyFile(path, false, new byte[] {1}), name);
            assertEquals(EINVAL, PriviledgedProc.getLastErrorCode(), name);
            assertFalse(PriviledgedProc.nativeRemove(missing));
            assertFalse(PriviledgedProc.nativeWriteTinyFile(path, true, new byte[] {1}), name);
            assertEquals(EINVAL, PriviledgedProc.getLastErrorCode(), name);
            assertFalse(PriviledgedProc.nativeRemove(missing));
            assertFalse(PriviledgedProc.nativeMove(tolmd.path("names/plain"), path), name);
            assertEquals(EINVAL, PriviledgedProc.getLastErrorCode(), name);
        }
        try (var made = Files.list(Path.of(dir))) {
            assertEquals(0, made.count(), "a refused path created something");
        }
        assertTrue(Files.exists(Path.of(tolmd.path("names/plain"))), "the move's source was moved");
    }

    @Test
    void listingLargerThanOneTransactionFailsWithEmsgsize() {
        assertNull(PriviledgedProc.nativeLsDir(tolmd.path("big")));
        assertEquals(EMSGSIZE, PriviledgedProc.getLastErrorCode());
    }

    @Test
    void writesReplaceOrAppendAndReadBack() throws Exception {
        String file = tolmd.path("tiny");
        byte[] first = {1, 2, 3, 0, -1};
        assertTrue(PriviledgedProc.nativeWriteTinyFile(file, false, first));
        assertArrayEquals(first, PriviledgedProc.nativeReadTinyFile(file));
        assertTrue(PriviledgedProc.nativeWriteTinyFile(file, true, new byte[] {9}));
        assertArrayEquals(new byte[] {1, 2, 3, 0, -1, 9}, Files.readAllBytes(Path.of(file)));
        assertTrue(PriviledgedProc.nativeWriteTinyFile(file, false, new byte[] {7}));
        assertArrayEquals(new byte[] {7}, PriviledgedProc.nativeReadTinyFile(file));
        assertTrue(PriviledgedProc.nativeWriteTinyFile(file, false, new byte[0]));
        assertArrayEquals(new byte[0], PriviledgedProc.nativeReadTinyFile(file));
        try (var entries = Files.list(tolmd.root)) {
            assertFalse(entries.anyMatch(p -> p.getFileName().toString().contains(".tolm-")),
                    "temporary file left behind");
        }
    }

    @Test
    void aReaderNeverSeesATornReplace() throws Exception {
        Path file = Path.of(tolmd.path("swapped"));
        byte[][] versions = {new byte[60_000], new byte[50_000]};
        Arrays.fill(versions[0], (byte) 'a');
        Arrays.fill(versions[1], (byte) 'b');
        Files.write(file, versions[0]);
        java.util.concurrent.atomic.AtomicBoolean done = new java.util.concurrent.atomic.AtomicBoolean();
        java.util.concurrent.atomic.AtomicInteger reads = new java.util.concurrent.atomic.AtomicInteger();
        java.util.concurrent.atomic.AtomicReference<String> torn = new java.util.concurrent.atomic.AtomicReference<>();
        Thread reader = new Thread(() -> {
            while (!done.get()) {
                try {
                    byte[] seen = Files.readAllBytes(file);
                    if (!Arrays.equals(seen, versions[0]) && !Arrays.equals(seen, versions[1])) {
                        torn.set(seen.length + " bytes");
                    }
                    reads.incrementAndGet();
                } catch (java.io.IOException e) {
                    torn.set(e.toString());
                }
            }
        });
        reader.start();
        for (int i = 0; i < 200; i++) {
            assertTrue(PriviledgedProc.nativeWriteTinyFile(file.toString(), false, versions[i % 2]));
        }
        done.set(true);
        reader.join();
        assertNull(torn.get(), "a reader saw neither version");
        assertTrue(reads.get() > 0);
    }

    @Test
    void readsAndWritesThatCannotBeDoneChangeNothing() throws Exception {
        String file = tolmd.path("kept");
        byte[] kept = "old contents".getBytes();
        Files.write(Path.of(file), kept);

        assertNull(PriviledgedProc.nativeReadTinyFile(tolmd.path("missing")));
        assertEquals(ENOENT, PriviledgedProc.getLastErrorCode());
        assertNull(PriviledgedProc.nativeReadTinyFile(tolmd.path("names")));
        assertEquals(EISDIR, PriviledgedProc.getLastErrorCode());

        byte[] tooLarge = new byte[LIMIT + 1];
        for (boolean append : new boolean[] {false, true}) {
            assertFalse(PriviledgedProc.nativeWriteTinyFile(file, append, tooLarge));
            assertEquals(EMSGSIZE, PriviledgedProc.getLastErrorCode());
            assertArrayEquals(kept, Files.readAllBytes(Path.of(file)));
        }
        Files.write(Path.of(tolmd.path("large")), tooLarge);
        assertNull(PriviledgedProc.nativeReadTinyFile(tolmd.path("large")));
        assertEquals(EMSGSIZE, PriviledgedProc.getLastErrorCode());
        assertTrue(PriviledgedProc.nativeExists(file, new boolean[1]), "the connection outlives the refusals");
    }
}
