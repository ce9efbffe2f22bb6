package com.quelta.corbalinex.tests;

import static com.quelta.corbalinex.tests.Errno.EACCES;
import static com.quelta.corbalinex.tests.Errno.EINVAL;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quelta.corbalinex.common.PriviledgedProc;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** The three queries from real Java, through a real tolmd, on real files. */
class QueryTest {
    private static TolmdFixture tolmd;

    @BeforeAll
    static void start() throws Exception {
        tolmd = new TolmdFixture();
        Files.writeString(tolmd.root.resolve("file"), "x");
        Files.createDirectory(tolmd.root.resolve("dir"));
        Files.createSymbolicLink(tolmd.root.resolve("to-dir"), Paths.get("dir"));
        Files.createSymbolicLink(tolmd.root.resolve("to-etc"), Paths.get("/etc"));
        Files.createSymbolicLink(tolmd.root.resolve("up"), Paths.get(".."));
    }

    @AfterAll
    static void stop() throws Exception {
        tolmd.close();
    }

    /** exists, isFile, isDir for one path; null where the call failed. */
    private static boolean[] ask(String path) {
        boolean[] answers = new boolean[3];
        boolean[] rst = new boolean[1];
        if (!PriviledgedProc.nativeExists(path, rst)) return null;
        answers[0] = rst[0];
        if (!PriviledgedProc.nativeIsFile(path, rst)) return null;
        answers[1] = rst[0];
        if (!PriviledgedProc.nativeIsDir(path, rst)) return null;
        answers[2] = rst[0];
        return answers;
    }

    @Test
    void answersAsJavaIoFileWouldBeneathTheRoot() {
        Object[][] cases = {
            {"file", new boolean[] {true, true, false}},
            {"dir", new boolean[] {true, false, true}},
            {"to-dir", new boolean[] {true, false, true}},
            {"missing", new boolean[] {false, false, false}},
            {"file/below-a-file", new boolean[] {false, false, false}},
            {"dir/../file", new boolean[] {true, true, false}},
            {"", new boolean[] {true, false, true}},
        };
        for (Object[] c : cases) {
            String path = tolmd.path((String) c[0]);
            assertArrayEquals((boolean[]) c[1], ask(path), path);
            assertEquals(new java.io.File(path).exists(), ((boolean[]) c[1])[0], path);
        }
    }

    @Test
    void refusesPathsOutsideTheRoot() {
        String[] outside = {
            "/etc/passwd", tolmd.path("../x"), tolmd.path("to-etc"), tolmd.path("to-etc/passwd"),
            tolmd.path("up/x"), tolmd.root + "-sibling",
        };
        for (String path : outside) {
            boolean[] rst = {true};
            assertFalse(PriviledgedProc.nativeExists(path, rst), path);
            assertFalse(rst[0], path);
            assertEquals(EACCES, PriviledgedProc.getLastErrorCode(), path);
        }
        boolean[] rst = {true};
        assertFalse(PriviledgedProc.nativeIsDir("relative/path", rst));
        assertEquals(EINVAL, PriviledgedProc.getLastErrorCode());
    }

    @Test
    void badArgumentsFailWithEinval() {
        assertFalse(PriviledgedProc.nativeExists(tolmd.path("file"), null));
        assertEquals(EINVAL, PriviledgedProc.getLastErrorCode());
        boolean[] rst = {true, true};
        assertFalse(PriviledgedProc.nativeIsFile(null, rst));
        assertEquals(EINVAL, PriviledgedProc.getLastErrorCode());
        assertArrayEquals(new boolean[] {false, true}, rst);
        assertTrue(PriviledgedProc.nativeIsFile(tolmd.path("file"), rst));
        assertTrue(rst[0]);
        assertTrue(Files.exists(Path.of(tolmd.path("file"))));
    }
}
