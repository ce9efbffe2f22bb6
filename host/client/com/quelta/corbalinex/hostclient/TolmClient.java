package com.quelta.corbalinex.hostclient;

import com.quelta.corbalinex.common.PriviledgedProc;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;

/**
 * Command-line client of the privileged file service, through the native
 * methods of {@link PriviledgedProc}. Every method is reachable from it.
 *
 * <p>Exits 0 when every request succeeded, 1 when one failed, 2 on bad usage.
 * A failure prints the error number and its text as the Java side reads them.
 */
public final class TolmClient {
    private static final String USAGE = String.join("\n",
            "usage: tolm-client COMMAND ARGS...",
            "  query PATH...          whether each path exists, is a file, is a directory",
            "  mkdir PATH...          create directories",
            "  rm PATH...             remove files, symlinks or empty directories",
            "  mv OLD NEW             rename OLD to NEW",
            "  ls DIR...              list the names in directories",
            "  cat FILE...            print files",
            "  write [--append] FILE  replace (or append to) FILE with standard input",
            "  reboot-clear           show the reboot-clear value",
            "A byte of a name that is not UTF-8 text is shown as \\uDC80 to \\uDCFF (the",
            "escape the library lists it with), and a backslash as \\\\; paths given in",
            "arguments take the same forms, so a listed name can be passed back as shown.");

    private static final PrintStream OUT = new PrintStream(System.out, true, StandardCharsets.UTF_8);

    private TolmClient() {}

    public static void main(String[] argv) throws IOException {
        String[] args = new String[argv.length];
        for (int i = 0; i < argv.length; i++) args[i] = parse(argv[i]);
        if (args.length == 0 || args[0].equals("help") || args[0].equals("--help")) {
            OUT.println(USAGE);
            System.exit(args.length == 0 ? 2 : 0);
        }
        String command = args[0];
        boolean ok = true;
        switch (command) {
            case "query":
                for (int i = 1; i < args.length; i++) ok &= query(args[i]);
                break;
            case "mkdir":
                for (int i = 1; i < args.length; i++) ok &= report(PriviledgedProc.nativeMkdir(args[i]), "mkdir " + show(args[i]));
                break;
            case "rm":
                for (int i = 1; i < args.length; i++) ok &= report(PriviledgedProc.nativeRemove(args[i]), "rm " + show(args[i]));
                break;
            case "mv":
                if (args.length != 3) usage();
                ok = report(PriviledgedProc.nativeMove(args[1], args[2]), "mv " + show(args[1]) + " " + show(args[2]));
                break;
            case "ls":
                for (int i = 1; i < args.length; i++) ok &= list(args[i], args.length > 2);
                break;
            case "cat":
                for (int i = 1; i < args.length; i++) ok &= cat(args[i]);
                break;
            case "write": {
                boolean append = args.length == 3 && args[1].equals("--append");
                if (args.length != (append ? 3 : 2)) usage();
                String file = args[args.length - 1];
                byte[] data = readAll(System.in);
                ok = report(PriviledgedProc.nativeWriteTinyFile(file, append, data),
                        (append ? "append " : "write ") + data.length + " bytes to " + show(file));
                break;
            }
            case "reboot-clear":
                OUT.println("reboot-clear value: " + PriviledgedProc.getRebootClearValue());
                break;
            default:
                usage();
        }
        if (args.length == 1 && !command.equals("reboot-clear")) usage();
        System.exit(ok ? 0 : 1);
    }

    // On standard output: the library's log lines take standard error.
    private static void usage() {
        OUT.println(USAGE);
        System.exit(2);
    }

    private static boolean query(String path) {
        boolean[] rst = new boolean[1];
        if (!PriviledgedProc.nativeExists(path, rst)) return failed(show(path));
        if (!rst[0]) {
            OUT.println(show(path) + ": does not exist");
            return true;
        }
        if (!PriviledgedProc.nativeIsFile(path, rst)) return failed(show(path));
        boolean file = rst[0];
        if (!PriviledgedProc.nativeIsDir(path, rst)) return failed(show(path));
        boolean dir = rst[0];
        OUT.println(show(path) + ": " + (file ? "file" : dir ? "directory" : "exists (neither file nor directory)"));
        return true;
    }

    private static boolean list(String dir, boolean heading) {
        String[] names = PriviledgedProc.nativeLsDir(dir);
        if (names == null) return failed("ls " + show(dir));
        if (heading) OUT.println(show(dir) + ":");
        for (String name : names) OUT.println(show(name));
        return true;
    }

    private static boolean cat(String file) {
        byte[] data = PriviledgedProc.nativeReadTinyFile(file);
        if (data == null) return failed("cat " + show(file));
        System.out.write(data, 0, data.length);
        System.out.flush();
        return true;
    }

    private static boolean report(boolean ok, String what) {
        if (!ok) return failed(what);
        OUT.println(what + ": done");
        return true;
    }

    private static boolean failed(String what) {
        int errno = PriviledgedProc.getLastErrorCode();
        OUT.println(what + ": failed: errno " + errno + " (" + PriviledgedProc.getErrorMessage(errno) + ")");
        return false;
    }

    /**
     * A name or path as printed: each escaped byte (U+DC80 to U+DCFF, which
     * would print as "?") as a backslash, "u" and its four hex digits, and a
     * backslash doubled, so that {@link #parse} gives the same string back.
     */
    static String show(String s) {
        StringBuilder out = new StringBuilder(s.length());
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            if (c == '\\') {
                out.append("\\\\");
            } else if (c >= '\uDC80' && c <= '\uDCFF') {
                out.append(String.format("\\u%04X", (int) c));
            } else {
                out.append(c);
            }
        }
        return out.toString();
    }

    /**
     * An argument as the string it shows: two backslashes are one, and a
     * backslash, "u" and the hex digits of U+DC80 to U+DCFF (in any case) are
     * the escape of the byte 0x80 to 0xFF; any other backslash stands for
     * itself.
     */
    static String parse(String arg) {
        StringBuilder out = new StringBuilder(arg.length());
        for (int i = 0; i < arg.length(); i++) {
            char c = arg.charAt(i);
            if (c == '\\' && arg.startsWith("\\", i + 1)) {
                out.append('\\');
                i += 1;
            } else if (c == '\\' && i + 6 <= arg.length() && (arg.charAt(i + 1) == 'u' || arg.charAt(i + 1) == 'U')) {
                int unit = hex(arg.substring(i + 2, i + 6));
                if (unit >= 0xDC80 && unit <= 0xDCFF) {
                    out.append((char) unit);
                    i += 5;
                } else {
                    out.append(c);
                }
            } else {
                out.append(c);
            }
        }
        return out.toString();
    }

    private static int hex(String digits) {
        int value = 0;
        for (int i = 0; i < digits.length(); i++) {
            int d = Character.digit(digits.charAt(i), 16);
            if (d < 0) return -1;
            value = value * 16 + d;
        }
        return value;
    }

    private static byte[] readAll(InputStream in) throws IOException {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        in.transferTo(out);
        return out.toByteArray();
    }
}
