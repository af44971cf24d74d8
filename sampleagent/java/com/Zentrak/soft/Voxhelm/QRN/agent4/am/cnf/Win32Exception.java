package com.Zentrak.soft.Voxhelm.QRN.agent4.am.cnf;

/** A failed registry call: the function, its Windows error number and text. */
public class Win32Exception extends Exception {
    private static final long serialVersionUID = 1L;
    private final String function;
    private final int code;

    public Win32Exception(String message, String function, int code) {
        super(message);
        this.function = function;
        this.code = code;
    }

    public String getFunction() { return function; }
    public int getCode() { return code; }
}
