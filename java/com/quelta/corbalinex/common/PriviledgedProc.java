package com.quelta.corbalinex.common;

/**
 * File-system work carried out by the privileged service on the app's behalf.
 *
 * <p>Every method that can fail returns false or null on failure; the reason
 * is then read on the same thread with {@link #getLastErrorCode()} and turned
 * into text with {@link #getErrorMessage(int)}.
 *
 * <p>What each operation does is the privileged service's to decide; these
 * methods hand it the path and the arguments and return its answer. File
 * names are bytes: a listed name holds each byte that is not part of UTF-8
 * text as the lone surrogate U+DC00 plus the byte (U+DC80 to U+DCFF), and a
 * path passed in turns each such surrogate back into its byte, so a listed
 * name, joined to its directory, names its file. A path holding U+0000 or
 * any other lone surrogate fails with EINVAL (22) and reaches no service.
 */
public final class PriviledgedProc {
    static {
        System.loadLibrary("tolm_jni");
    }

    private PriviledgedProc() {}

    /** True when answered; the answer is then in {@code rst[0]}. */
    public static native boolean nativeExists(String path, boolean[] rst);

    public static native boolean nativeIsFile(String path, boolean[] rst);

    public static native boolean nativeIsDir(String path, boolean[] rst);

    public static native boolean nativeRemove(String path);

    public static native boolean nativeMkdir(String path);

    public static native boolean nativeMove(String oldPath, String newPath);

    /** The names the service lists for the directory, in its order. */
    public static native String[] nativeLsDir(String path);

    public static native byte[] nativeReadTinyFile(String path);

    /**
     * Hands {@code data} and {@code flag} to the service's write; the service
     * decides what the flag selects (the stand-in service appends when it is
     * true and replaces the file otherwise).
     */
    public static native boolean nativeWriteTinyFile(String path, boolean flag, byte[] data);

    public static native int getLastErrorCode();

    public static native String getErrorMessage(int errno);

    public static native void saveRebootClearValue(int value);

    public static native int getRebootClearValue();
}
