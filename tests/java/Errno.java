package com.quelta.corbalinex.tests;

/** The Linux error numbers the tests expect getLastErrorCode() to give. */
final class Errno {
    static final int ENOENT = 2;
    static final int EACCES = 13;
    static final int EEXIST = 17;
    static final int EISDIR = 21;
    static final int EINVAL = 22;
    static final int EFBIG = 27;
    static final int ENOTEMPTY = 39;
    static final int EMSGSIZE = 90;

    private Errno() {}
}
