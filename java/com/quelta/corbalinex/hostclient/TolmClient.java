package com.quelta.corbalinex.hostclient;

import com.quelta.corbalinex.common.PriviledgedProc;

/**
 * Command-line client of the privileged file service, through the native
 * methods of {@link PriviledgedProc}.
 *
 * <pre>
 *   query PATH...      whether each path exists, is a file, is a directory
 * </pre>
 *
 * Exits 0 when every request succeeded, 1 when one failed, 2 on bad usage.
 */
public final class TolmClient {
    private TolmClient() {}

    public static void main(String[] args) {
        if (args.length < 2 || !args[0].equals("query")) {
            usage();
            System.exit(2);
        }
        boolean allOk = true;
        for (int i = 1; i < args.length; i++) {
            allOk &= query(args[i]);
        }
        System.exit(allOk ? 0 : 1);
    }

    private static void usage() {
        System.err.println("usage: tolm-client query PATH...");
    }

    private static boolean query(String path) {
        boolean[] rst = new boolean[1];
        if (!PriviledgedProc.nativeExists(path, rst)) return failed(path);
        if (!rst[0]) {
            System.out.println(path + ": does not exist");
            return true;
        }
        if (!PriviledgedProc.nativeIsFile(path, rst)) return failed(path);
        boolean file = rst[0];
        if (!PriviledgedProc.nativeIsDir(path, rst)) return failed(path);
        boolean dir = rst[0];
        System.out.println(path + ": " + (file ? "file" : dir ? "directory" : "exists (neither file nor directory)"));
        return true;
    }

    private static boolean failed(String what) {
        int errno = PriviledgedProc.getLastErrorCode();
        System.out.println(what + ": failed: errno " + errno + " (" + PriviledgedProc.getErrorMessage(errno) + ")");
        return false;
    }
}
