package vqxtest;

import java.io.IOException;

// Appends its argument and the system properties the agent sets to the file
// named by the property vqxtest.out.
public class Props {
  static final String[] NAMES = {
    "java.class.path", "zanthe.lyq.workDir", "zanthe.lyq.productCode",
    "xzj.trace.params", "xzj.trace.mode", "xzj.trace.file",
    "zanthe.lyq.interval", "zanthe.lyq.hvnName", "xzj.crypto.keyfilesURL",
    "zanthe.lyq.attrDir"
  };

  public static void main(String[] args) throws IOException {
    StringBuilder text = new StringBuilder();
    text.append("args=").append(String.join(",", args)).append('\n');
    for (String name : NAMES) {
      text.append(name).append('=').append(System.getProperty(name)).append('\n');
    }
    Append.write(text.toString());
  }
}
