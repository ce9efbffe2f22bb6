package com.quelta.corbalinex.tests;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/** A real tolmd serving a fresh temporary root, for the length of a test class. */
final class TolmdFixture {
    final Path root;
    private final Map<String, String> env;
    private final String limits;
    private Process process;
    private Path log;

    TolmdFixture() throws IOException {
        this(Map.of(), "");
    }

    /**
     * With extra environment for tolmd alone (such as its transaction limit)
     * and shell ulimit options to start it under (such as "-f 64").
     */
    TolmdFixture(Map<String, String> env, String limits) throws IOException {
        root = Files.createTempDirectory("tolm-root").toRealPath();
        this.env = env;
        this.limits = limits;
        start();
    }

    /** Starts tolmd and waits until it serves. */
    void start() throws IOException {
        String tolmd = System.getProperty("tolm.tolmd");
        if (tolmd == null) throw new IllegalStateException("-Dtolm.tolmd=PATH is not set");
        // An emulator to start tolmd under, when the JVM itself runs under one.
        String wrapper = System.getProperty("tolm.wrapper", "");
        // tolmd goes when the thread that starts it does, however the JVM
        // ends (a crash, a SIGKILL): setpriv sets its parent-death signal.
        String command = (limits.isEmpty() ? "" : "ulimit " + limits + " && ")
                + "exec setpriv --pdeathsig KILL -- " + wrapper
                + " \"$0\" --root \"$1\" --confine \"$2\"";
        String confine = System.getProperty("tolm.confine", "auto");
        // Its log in a file of its own, shown when it fails to start or stop.
        log = Files.createTempFile("tolmd", ".log");
        log.toFile().deleteOnExit();
        ProcessBuilder builder = new ProcessBuilder("sh", "-c", command, tolmd, root.toString(), confine)
                .redirectError(log.toFile());
        builder.environment().putAll(env);
        process = builder.start();
        // A test that fails before close() must not leave tolmd behind: it
        // would outlive the suite and hold the test runner's output open.
        Process started = process;
        Runtime.getRuntime().addShutdownHook(new Thread(started::destroyForcibly));
        BufferedReader out = new BufferedReader(
                new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
        String ready = out.readLine();
        if (ready == null || !ready.startsWith("tolmd: serving")) {
            process.destroyForcibly();
            throw new IOException("tolmd did not start: " + ready + "\n" + log());
        }
    }

    /** tolmd's process id. */
    long pid() {
        return process.pid();
    }

    /** What tolmd wrote to stderr so far. */
    String log() throws IOException {
        return Files.readString(log, StandardCharsets.UTF_8);
    }

    /** Kills tolmd at once, as a crash would. */
    void kill() throws InterruptedException {
        process.destroyForcibly();
        process.waitFor();
    }

    /** Runs a shell command in the root, for names Java itself cannot make. */
    void sh(String command) throws IOException, InterruptedException {
        Process p = new ProcessBuilder("sh", "-c", command).directory(root.toFile()).inheritIO().start();
        if (p.waitFor() != 0) throw new IOException("failed: " + command);
    }

    /** The absolute path, as the service sees it, of a name beneath the root. */
    String path(String relative) {
        return root.resolve(relative).toString();
    }

    /** Stops tolmd, then removes the root with all beneath it. */
    void close() throws IOException, InterruptedException {
        try {
            process.destroy();  // SIGTERM: tolmd withdraws its registration
            if (!process.waitFor(10, TimeUnit.SECONDS)) {
                process.destroyForcibly();
                throw new IOException("tolmd did not stop on SIGTERM\n" + log());
            }
            if (process.exitValue() != 0) {
                throw new IOException("tolmd exited with " + process.exitValue() + "\n" + log());
            }
        } finally {
            removeRoot();
        }
    }

    /**
     * Deletes through the Path itself, which keeps a name's bytes: a File
     * made from it cannot name a file whose name is not valid in the JVM's
     * encoding (such as Latin-1 bytes). Fails on anything left behind.
     */
    private void removeRoot() throws IOException {
        try (Stream<Path> all = Files.walk(root)) {
            for (Path p : (Iterable<Path>) all.sorted(Comparator.reverseOrder())::iterator) Files.delete(p);
        }
        if (Files.exists(root, LinkOption.NOFOLLOW_LINKS)) throw new IOException("left behind: " + root);
    }
}
