// Compile-only stand-in: the annotation by which the voice-chat mod finds plugins.
package de.maxhenkel.voicechat.api;

import java.lang.annotation.ElementType;
import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;
import java.lang.annotation.Target;

@Retention(RetentionPolicy.RUNTIME)
@Target(ElementType.TYPE)
public @interface ForgeVoicechatPlugin {}
