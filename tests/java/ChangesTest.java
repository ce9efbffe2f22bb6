package com.quelta.corbalinex.tests;

import static com.quelta.corbalinex.tests.Errno.EACCES;
import static com.quelta.corbalinex.tests.Errno.EEXIST;
import static com.quelta.corbalinex.tests.Errno.ENOENT;
import static com.quelta.corbalinex.tests.Errno.ENOTEMPTY;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quelta.corbalinex.common.PriviledgedProc;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** remove, mkdir and move from real Java through a real tolmd, on real files. */
class ChangesTest {
    private static TolmdFixture tolmd;
    private static Path outside;

    @BeforeAll
    static void start() throws Exception {
        tolmd = new TolmdFixture();
        outside = Files.createTempDirectory("tolm-outside").toRealPath();
        Files.writeString(outside.resolve("keep"), "outside");
        Files.createSymbolicLink(tolmd.root.resolve("escape"), outside);
    }

    @AfterAll
    static void stop() throws Exception {
        tolmd.close();
        Files.deleteIfExists(outside.resolve("keep"));
        Files.deleteIfExists(outside.resolve("moved"));
        Files.deleteIfExists(outside);
    }

    private static void expectFailure(boolean result, int errno, String what) {
        assertFalse(result, what);
        assertEquals(errno, PriviledgedProc.getLastErrorCode(), what);
    }

    @Test
    void mkdirAndRemoveActOnTheFileSystem() throws Exception {
        String dir = tolmd.path("made");
        assertTrue(PriviledgedProc.nativeMkdir(dir));
        assertTrue(Files.isDirectory(Path.of(dir)));
        expectFailure(PriviledgedProc.nativeMkdir(dir), EEXIST, "mkdir of an existing path");
        expectFailure(PriviledgedProc.nativeMkdir(tolmd.path("no/such/parent")), ENOENT, "mkdir without parent");

        Files.writeString(Path.of(dir, "f"), "x");
        expectFailure(PriviledgedProc.nativeRemove(dir), ENOTEMPTY, "remove of a non-empty directory");
        assertTrue(PriviledgedProc.nativeRemove(dir + "/f"));
        assertTrue(PriviledgedProc.nativeRemove(dir));
        assertFalse(Files.exists(Path.of(dir)));
        expectFailure(PriviledgedProc.nativeRemove(dir), ENOENT, "remove of a missing path");
    }

    @Test
    void moveRenamesInOneStep() throws Exception {
        Files.writeString(tolmd.root.resolve("a"), "contents");
        assertTrue(PriviledgedProc.nativeMove(tolmd.path("a"), tolmd.path("b")));
        assertFalse(Files.exists(tolmd.root.resolve("a")));
        assertEquals("contents", Files.readString(tolmd.root.resolve("b")));
        expectFailure(PriviledgedProc.nativeMove(tolmd.path("a"), tolmd.path("c")), ENOENT, "move of a missing path");
        Files.delete(tolmd.root.resolve("b"));
    }

    @Test
    void nothingOutsideTheRootCanBeChanged() throws Exception {
        Files.writeString(tolmd.root.resolve("inside"), "inside");
        String[][] moves = {
            {tolmd.path("inside"), outside.resolve("moved").toString()},
            {tolmd.path("inside"), tolmd.path("escape/moved")},
            {tolmd.path("inside"), tolmd.path("../moved")},
            {outside.resolve("keep").toString(), tolmd.path("taken")},
            {tolmd.path("escape/keep"), tolmd.path("taken")},
        };
        for (String[] m : moves) {
            expectFailure(PriviledgedProc.nativeMove(m[0], m[1]), EACCES, m[0] + " -> " + m[1]);
        }
        expectFailure(PriviledgedProc.nativeRemove(tolmd.path("escape/keep")), EACCES, "remove through a symlink");
        expectFailure(PriviledgedProc.nativeMkdir(tolmd.path("escape/new")), EACCES, "mkdir through a symlink");
        expectFailure(PriviledgedProc.nativeRemove(tolmd.root.toString()), EACCES, "remove of the root");

        assertEquals("inside", Files.readString(tolmd.root.resolve("inside")));
        assertEquals("outside", Files.readString(outside.resolve("keep")));
        assertFalse(Files.exists(outside.resolve("moved")));
        assertFalse(Files.exists(outside.resolve("new")));
        assertFalse(Files.exists(tolmd.root.resolve("taken")));
        Files.delete(tolmd.root.resolve("inside"));
    }
}
